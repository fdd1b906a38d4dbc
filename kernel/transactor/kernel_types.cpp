/*
 * Defines the kernel's entity types and reads the timestamp out of a database. Attribute reads go
 * through the context bound to the thread, which is why timestamp binds one over the given
 * database before it calls currentTimestamp.
 */
#include "kernel/transactor/kernel_types.h"

#include "kernel/util/serialization.h"

namespace quill::kernel {

DbTimestampType::DbTimestampType()
    : EntityType("quill.kernel.DbTimestamp", "quill.kernel", tendrildb::ReifyAs<DbTimestamp>()),
      timestamp(requiredValue<int64_t>("timestamp", util::serialization::LongSerializer())) {}

const DbTimestampType& DbTimestampType::get() {
  // Built once on first use and never deleted, so references to the type stay valid even while
  // other statics are destroyed at exit.
  static const auto* type = new DbTimestampType();
  return *type;
}

RetractionRelationType::RetractionRelationType()
    : EntityType("quill.kernel.RetractionRelation", "quill.kernel", tendrildb::ReifyAs<RetractionRelation>()),
      parent(requiredRef<tendrildb::Entity>("parent", {tendrildb::RefFlags::CASCADE_DELETE_BY})),
      child(optionalRef<tendrildb::Entity>("child", {tendrildb::RefFlags::CASCADE_DELETE})) {}

const RetractionRelationType& RetractionRelationType::get() {
  static const auto* type = new RetractionRelationType();
  return *type;
}

void CascadeDeleteFuncs::registerRetractionRelations(const tendrildb::ChangeScope& scope) {
  scope.register_(RetractionRelationType::get());
}

int64_t TimestampFuncs::timestamp(const tendrildb::QPtr& db) {
  tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db));
  return currentTimestamp();
}

int64_t TimestampFuncs::currentTimestamp() {
  // Needs a bound database that holds the DbTimestamp entity, as single() looks it up there.
  const auto& type = DbTimestampType::get();
  return type.timestamp.getValue(*type.single());
}

}  // namespace quill::kernel
