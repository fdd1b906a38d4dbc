#pragma once
// The rete's state: the database the network has caught up with, or, once and last, why the rete
// stopped. The network writes it at every commit; readers turn it into a database with dbOrThrow.

#include "kernel/runtime/fwd.h"
#include "kernel/tendrildb/db.h"

#include <exception>
#include <memory>
#include <string>
#include <variant>

namespace quill::kernel::rete {

struct ReteState {
  struct Db {
    std::shared_ptr<const tendrildb::DB> db;
    bool operator==(const Db& o) const { return db == o.db || (db && o.db && *db == *o.db); }
  };
  struct Poison {
    std::exception_ptr poison;
    bool operator==(const Poison& o) const { return poison == o.poison; }
  };
  std::variant<Db, Poison> value;

  static ReteState OfDb(std::shared_ptr<const tendrildb::DB> db) { return ReteState{Db{std::move(db)}}; }
  static ReteState OfPoison(std::exception_ptr poison) { return ReteState{Poison{std::move(poison)}}; }
  bool operator==(const ReteState&) const = default;
  // "Db(db=..)" or "Poison(poison=..)"
  std::string Text() const;
};

using ReteStateVar = runtime::StateVar<ReteState>;

struct ReteStateFuncs {
  // The database of a Db state; a Poison state throws its poison unchanged.
  static std::shared_ptr<const tendrildb::DB> dbOrThrow(const ReteState& state);
};

}  // namespace quill::kernel::rete
