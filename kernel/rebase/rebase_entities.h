#pragma once
// The rebase layer's clock and its entity types. The workspace clock lives in memory only, in the
// single WorkspaceClockEntity: every start of the process begins with a fresh client id and an empty
// vector clock.

#include "kernel/base/record.h"
#include "kernel/util/uid.h"
#include "kernel/util/vector_clock.h"
#include "kernel/tendrildb/attributes.h"
#include "kernel/tendrildb/change.h"

#include <cstdint>
#include <memory>
#include <string>

namespace quill::kernel::rebase {

// A vector clock with the client that owns it.
struct ClientClock {
  util::VectorClock vectorClock;
  util::UID clientId;
  bool operator==(const ClientClock&) const = default;

  // The count of the own client id; 0 when the clock has none.
  int64_t index() const;
  // The clock with origin's count one higher; the client id stays.
  ClientClock tick(const util::UID& origin) const { return ClientClock{vectorClock.tick(origin), clientId}; }
};
QUILL_RECORD(ClientClock, vectorClock, clientId)

// A ClientClock as a database value.
class ClientClockValue final : public tendrildb::ValueObject {
 public:
  explicit ClientClockValue(ClientClock clock) : clock_(std::move(clock)) {}
  const ClientClock& clock() const { return clock_; }
  bool Equals(const tendrildb::ValueObject& other) const override;
  int32_t Hash() const override { return records::RecordHash(clock_); }
  std::string Text() const override { return records::RecordText(clock_); }

 private:
  ClientClock clock_;
};

// The values of the two transient attributes that nothing in the system builds or reads.
class SpeculationData : public tendrildb::ValueObject {};
class OfferContributor : public tendrildb::ValueObject {};

// Entity views that carry their id only.
template <class Tag>
struct IdOnlyEntity final : tendrildb::Entity {
  explicit IdOnlyEntity(tendrildb::EID e) : id(e) {}
  tendrildb::EID id;
  tendrildb::EID eid() const override { return id; }
  bool Equals(const tendrildb::ValueObject& other) const override {
    const auto* o = dynamic_cast<const IdOnlyEntity*>(&other);
    return o != nullptr && o->id == id;
  }
  int32_t Hash() const override { return id; }
  std::string Text() const override { return std::string(Tag::kName) + "(eid=" + std::to_string(id) + ")"; }
};
struct WorkspaceClockTag {
  static constexpr std::string_view kName = "WorkspaceClockEntity";
};
struct RemoteKernelConnectionTag {
  static constexpr std::string_view kName = "RemoteKernelConnectionEntity";
};
struct OfferContributorTag {
  static constexpr std::string_view kName = "OfferContributorEntity";
};
using WorkspaceClockEntity = IdOnlyEntity<WorkspaceClockTag>;
using RemoteKernelConnectionEntity = IdOnlyEntity<RemoteKernelConnectionTag>;
using OfferContributorEntity = IdOnlyEntity<OfferContributorTag>;

class WorkspaceClockEntityType final : public tendrildb::EntityType {
 public:
  WorkspaceClockEntityType();
  // "quill.kernel.rebase.WorkspaceClockEntity/clock": required, transient.
  const tendrildb::RequiredAttr<std::shared_ptr<const ClientClockValue>>& clock;
  static const WorkspaceClockEntityType& get();

  // The clock of the single workspace clock entity of the thread's database.
  ClientClock getClientClock() const;
  // Inside the current change: the single entity's clock ticked for origin.
  void tick(const util::UID& origin) const;
  ClientClock getClock(const tendrildb::Entity& entity) const { return clock.getValue(entity)->clock(); }
};

class RemoteKernelConnectionEntityType final : public tendrildb::EntityType {
 public:
  RemoteKernelConnectionEntityType();
  const tendrildb::RequiredAttr<std::shared_ptr<const ClientClockValue>>& clientClock;
  const tendrildb::RequiredAttr<std::shared_ptr<const SpeculationData>>& speculationData;
  const tendrildb::RequiredAttr<int64_t>& sharedPartitionTimestamp;
  static const RemoteKernelConnectionEntityType& get();
};

class OfferContributorEntityType final : public tendrildb::EntityType {
 public:
  OfferContributorEntityType();
  const tendrildb::RequiredAttr<std::shared_ptr<const OfferContributor>>& contributor;
  static const OfferContributorEntityType& get();
};

struct RebaseEntitiesFuncs {
  // Registers OfferContributorEntity, RemoteKernelConnectionEntity, then WorkspaceClockEntity.
  static void registerInternalEntities(const tendrildb::ChangeScope& scope);
};

struct WorkspaceClockEntityFuncs {
  // The workspace clock entity: the existing one, or a new one with an empty clock and a random id.
  static tendrildb::EntityPtr initWorkspaceClock(const tendrildb::ChangeScope& scope);
};

}  // namespace quill::kernel::rebase
