#pragma once
// An in-memory database for tests: reads bind the current database to the thread, changes replace it.

#include "kernel/tendrildb/change.h"
#include "kernel/tendrildb/db.h"
#include "kernel/tendrildb/db_context.h"

#include <memory>
#include <optional>
#include <type_traits>

namespace app::entities::testing {

class ValueDb {
 public:
  explicit ValueDb(std::shared_ptr<const tendrildb::DB> db) : db_(std::move(db)) {}
  template <class F>
  auto change(F f) {
    using R = std::invoke_result_t<F&, const tendrildb::ChangeScope&>;
    if constexpr (std::is_void_v<R>) {
      db_ = tendrildb::ChangeFuncs::change(db_, 4, false, [&](const tendrildb::ChangeScope& s) { f(s); }).dbAfter;
    } else {
      std::optional<R> out;
      db_ = tendrildb::ChangeFuncs::change(db_, 4, false, [&](const tendrildb::ChangeScope& s) { out.emplace(f(s)); }).dbAfter;
      return *out;
    }
  }
  template <class F>
  auto read(F f) const {
    tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db_));
    return f();
  }
  const std::shared_ptr<const tendrildb::DB>& db() const { return db_; }

 protected:
  std::shared_ptr<const tendrildb::DB> db_;
};

}  // namespace app::entities::testing
