#pragma once
// The kernel's own entity types, present in every database the transactor makes: the database
// timestamp and the retraction relation that ties a child's life to its parent's.

#include "kernel/tendrildb/change.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quill::kernel {

using DbPtr = std::shared_ptr<const tendrildb::DB>;

// The one entity whose `timestamp` counts the changes applied before its database.
struct DbTimestamp final : tendrildb::Entity {
  explicit DbTimestamp(tendrildb::EID e) : id(e) {}
  tendrildb::EID id;
  tendrildb::EID eid() const override { return id; }
  bool operator==(const DbTimestamp& other) const { return id == other.id; }
  // "DbTimestamp(eid=<eid>)"
  std::string Text() const override { return "DbTimestamp(eid=" + std::to_string(id) + ")"; }
};

class DbTimestampType final : public tendrildb::EntityType {
 public:
  DbTimestampType();
  // "quill.kernel.DbTimestamp/timestamp"
  const tendrildb::RequiredAttr<int64_t>& timestamp;
  static const DbTimestampType& get();
};

// Retracting `parent` retracts the relation; retracting the relation retracts `child`.
struct RetractionRelation final : tendrildb::Entity {
  explicit RetractionRelation(tendrildb::EID e) : id(e) {}
  tendrildb::EID id;
  tendrildb::EID eid() const override { return id; }
  bool operator==(const RetractionRelation& other) const { return id == other.id; }
  // "RetractionRelation(eid=<eid>)"
  std::string Text() const override { return "RetractionRelation(eid=" + std::to_string(id) + ")"; }
};

class RetractionRelationType final : public tendrildb::EntityType {
 public:
  RetractionRelationType();
  const tendrildb::RequiredAttr<std::shared_ptr<const tendrildb::Entity>>& parent;
  const tendrildb::OptionalAttr<std::shared_ptr<const tendrildb::Entity>>& child;
  static const RetractionRelationType& get();
};

struct CascadeDeleteFuncs {
  static void registerRetractionRelations(const tendrildb::ChangeScope& scope);
};

struct TimestampFuncs {
  // The timestamp of `db`, read with a context over it bound for the read only.
  static int64_t timestamp(const tendrildb::QPtr& db);
  // The timestamp of the thread's current database.
  static int64_t currentTimestamp();
};

}  // namespace quill::kernel
