#include "daemon/endpoints/ssh/command_records.h"

#include "daemon/entities/domain/environments.h"
#include "daemon/openssh/impl/child_process.h"

namespace app::daemon::endpoints::ssh {

namespace rt = quill::runtime;
using app::ids::BoxedPtr;
using app::ids::BoxedSerializer;
using app::ids::BoxedValue;
using app::ids::InstantValue;
using tendrildb::EntityBuilder;
using tendrildb::Indexing;
using tendrildb::Value;

namespace {

std::shared_ptr<const BoxedSerializer<Key>> keySerializer() {
  static const auto serializer = std::make_shared<BoxedSerializer<Key>>(
      quill::util::serialization::SerialDescriptor{"app.daemon.endpoints.ssh.CommandRecordKey", "CLASS"},
      [](const Key& key) { return nlohmann::json{{"first", key.first}, {"second", key.second}}; },
      [](const nlohmann::json& json) { return Key{json.at("first").get<std::string>(), json.at("second").get<std::string>()}; });
  return serializer;
}

const SshCommandRecordEntity::Type& recordType() { return SshCommandRecordEntity::type(); }

}  // namespace

SshCommandRecordEntity::Type::Type()
    : DurableEntityType("app.daemon.endpoints.ssh.server.SshCommandRecordEntity", "", tendrildb::ReifyAs<SshCommandRecordEntity>()),
      key(requiredValue<BoxedPtr<Key>>("key", keySerializer(), Indexing::UNIQUE)),
      connectionHandle(requiredValue<std::string>("connectionHandle", quill::util::serialization::StringSerializer())),
      processId(requiredValue<std::string>("processId", quill::util::serialization::StringSerializer())),
      pid(requiredValue<int64_t>("pid", quill::util::serialization::LongSerializer())),
      processStartInstant(requiredValue<app::ids::InstantPtr>("processStartInstant", app::ids::InstantSerializer())),
      keepAlive(requiredValue<bool>("keepAlive", app::ids::BooleanSerializer())) {}

const SshCommandRecordEntity::Type& SshCommandRecordEntity::type() {
  static const auto* type = new Type();
  return *type;
}

std::string SshCommandRecordEntity::connectionHandle() const { return recordType().connectionHandle.getValue(*this); }
std::string SshCommandRecordEntity::processId() const { return recordType().processId.getValue(*this); }
int64_t SshCommandRecordEntity::pid() const { return recordType().pid.getValue(*this); }
Instant SshCommandRecordEntity::processStartInstant() const { return recordType().processStartInstant.getValue(*this)->instant; }
bool SshCommandRecordEntity::keepAlive() const { return recordType().keepAlive.getValue(*this); }

void SshCommandRecordEntity::setKeepAlive(const tendrildb::ChangeScope& scope, bool value) const {
  scope.set(*this, recordType().keepAlive, value);
}

SshCommandRecordPtr SshCommandRecordEntity::create(const tendrildb::ChangeScope& scope, const std::string& connectionHandle,
                                                   const std::string& processId, int64_t pid, Instant processStartInstant,
                                                   bool keepAlive) {
  const auto& t = recordType();
  const auto created = t.new_(scope, [&](EntityBuilder::Target& b) {
    b.set(t.key, BoxedValue<Key>::of(Key{connectionHandle, processId}));
    b.set(t.connectionHandle, connectionHandle);
    b.set(t.processId, processId);
    b.set(t.pid, pid);
    b.set(t.processStartInstant, InstantValue::of(processStartInstant));
    b.set(t.keepAlive, keepAlive);
    b.set(quill::kernel::Durable().StorageKeyAttr,
          std::optional<quill::kernel::StorageKeyPtr>(app::environments::daemonStorageKey()));
  });
  return std::static_pointer_cast<const SshCommandRecordEntity>(created);
}

SshCommandRecordPtr SshCommandRecordEntity::find(const std::string& connectionHandle, const std::string& processId) {
  const Value key(Value::Object(BoxedValue<Key>::of(Key{connectionHandle, processId})));
  return std::static_pointer_cast<const SshCommandRecordEntity>(tendrildb::EntityAttributeFuncs::entity(recordType().key, key));
}

std::vector<SshCommandRecordPtr> SshCommandRecordEntity::all() {
  std::vector<SshCommandRecordPtr> out;
  for (const auto& entity : recordType().all()) out.push_back(std::static_pointer_cast<const SshCommandRecordEntity>(entity));
  return out;
}

std::optional<Instant> ProcessHandle::startInstant() const {
  const auto millis = app::daemon::openssh::impl::processStartInstantMillis(pid());
  if (!millis || !isAlive()) return std::nullopt;  // read after the check: the pid was still this process
  return Instant::ofEpochMilli(*millis);
}

rt::Task<int32_t> RecoveredSshProcess::awaitFinished() {
  co_await processHandle_->onExit();
  co_return 0;
}

std::shared_ptr<app::ssh::SshProcess> processOf(const ProcessContext& context) {
  return std::visit([](const auto& c) -> std::shared_ptr<app::ssh::SshProcess> { return c.process; }, context);
}

}  // namespace app::daemon::endpoints::ssh
