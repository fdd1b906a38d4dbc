#include "kernel/rebase/rebase_entities.h"

#include "kernel/util/serialization.h"

namespace quill::kernel::rebase {
namespace {

constexpr const char* kModule = "quill.kernel.rebase";

std::shared_ptr<const ClientClockValue> boxed(ClientClock clock) {
  return std::make_shared<const ClientClockValue>(std::move(clock));
}

}  // namespace

int64_t ClientClock::index() const {
  const int64_t* count = vectorClock.clock().get(clientId);
  return count ? *count : 0;
}

bool ClientClockValue::Equals(const tendrildb::ValueObject& other) const {
  const auto* o = dynamic_cast<const ClientClockValue*>(&other);
  return o != nullptr && o->clock_ == clock_;
}

WorkspaceClockEntityType::WorkspaceClockEntityType()
    : EntityType("quill.kernel.rebase.WorkspaceClockEntity", kModule, tendrildb::ReifyAs<WorkspaceClockEntity>()),
      clock(requiredTransient<std::shared_ptr<const ClientClockValue>>("clock")) {}

const WorkspaceClockEntityType& WorkspaceClockEntityType::get() {
  static const auto* type = new WorkspaceClockEntityType();
  return *type;
}

ClientClock WorkspaceClockEntityType::getClientClock() const { return getClock(*single()); }

void WorkspaceClockEntityType::tick(const util::UID& origin) const {
  const auto entity = single();
  tendrildb::ChangeScopeFuncs::requireChangeScope([&](const tendrildb::ChangeScope& scope) {
    scope.set(*entity, clock, boxed(getClock(*entity).tick(origin)));
  });
}

RemoteKernelConnectionEntityType::RemoteKernelConnectionEntityType()
    : EntityType("quill.kernel.rebase.RemoteKernelConnectionEntity", kModule,
                 tendrildb::ReifyAs<RemoteKernelConnectionEntity>()),
      clientClock(requiredTransient<std::shared_ptr<const ClientClockValue>>("clientClock")),
      speculationData(requiredTransient<std::shared_ptr<const SpeculationData>>("speculationData")),
      sharedPartitionTimestamp(requiredValue<int64_t>("sharedPartitionTimestamp", util::serialization::LongSerializer())) {}

const RemoteKernelConnectionEntityType& RemoteKernelConnectionEntityType::get() {
  static const auto* type = new RemoteKernelConnectionEntityType();
  return *type;
}

OfferContributorEntityType::OfferContributorEntityType()
    : EntityType("quill.kernel.rebase.OfferContributorEntity", kModule, tendrildb::ReifyAs<OfferContributorEntity>()),
      contributor(requiredTransient<std::shared_ptr<const OfferContributor>>("contributor")) {}

const OfferContributorEntityType& OfferContributorEntityType::get() {
  static const auto* type = new OfferContributorEntityType();
  return *type;
}

void RebaseEntitiesFuncs::registerInternalEntities(const tendrildb::ChangeScope& scope) {
  scope.register_(OfferContributorEntityType::get());
  scope.register_(RemoteKernelConnectionEntityType::get());
  scope.register_(WorkspaceClockEntityType::get());
}

tendrildb::EntityPtr WorkspaceClockEntityFuncs::initWorkspaceClock(const tendrildb::ChangeScope& scope) {
  const auto& type = WorkspaceClockEntityType::get();
  if (auto existing = type.singleOrNull()) return existing;
  scope.register_(type);
  return type.new_(scope, [&](tendrildb::EntityBuilder::Target& t) {
    t.set(type.clock, boxed(ClientClock{util::VectorClock(), util::UID::random()}));
  });
}

}  // namespace quill::kernel::rebase
