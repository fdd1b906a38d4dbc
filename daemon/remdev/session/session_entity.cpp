#include "daemon/remdev/session/session_entity.h"

#include "daemon/entities/keychain/secrets_sync.h"
#include "daemon/remdev/agentlink/connection_details.h"
#include "daemon/remdev/session/stored_values.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/tendrildb/entity_access.h"

namespace app::daemon::endpoints::remDev::server::session {

using app::ids::BoxedSerializer;
using app::ids::BoxedValue;
using tendrildb::ChangeScopeFuncs;
using tendrildb::EntityBuilder;
using tendrildb::Indexing;
using tendrildb::RefFlags;
using namespace session_state;
using Funcs = RemDevSessionEntityFuncs;

namespace {

// A value stored through a codec of its own, boxed as a database value.
template <class T>
std::shared_ptr<const BoxedSerializer<T>> boxed(std::shared_ptr<const quill::util::serialization::Serializer<T>> codec) {
  return std::make_shared<BoxedSerializer<T>>(
      codec->GetDescriptor(),
      [codec](const T& value) {
        nlohmann::json out;
        codec->Serialize(out, value);
        return out;
      },
      [codec](const nlohmann::json& in) { return codec->Deserialize(in); });
}

template <class T>
std::shared_ptr<const BoxedSerializer<T>> boxedRecord(std::string serialName) {
  return boxed<T>(std::make_shared<ApiJsonValueSerializer<T>>(SerialDescriptor{std::move(serialName), "CLASS"}));
}

template <class T>
std::optional<T> unboxed(const std::optional<BoxedPtr<T>>& stored) {
  if (!stored) return std::nullopt;
  return (*stored)->value;
}

template <class T>
std::optional<BoxedPtr<T>> boxedValue(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return BoxedValue<T>::of(*value);
}

}  // namespace

RemDevSessionEntity::Type::Type()
    : DurableEntityType("com.velmora.app.daemon.endpoints.remDev.server.RemDevSessionEntity", "",
                        tendrildb::ReifyAs<RemDevSessionEntity>()),
      id(requiredValue<std::string>("id", quill::util::serialization::StringSerializer(), Indexing::UNIQUE)),
      environment(requiredRef<app::environments::EnvironmentEntity>("environment")),
      channelId(optionalValue<std::string>("channelId", quill::util::serialization::StringSerializer())),
      buildNumber(optionalValue<std::string>("buildNumber", quill::util::serialization::StringSerializer())),
      deployment(optionalValue<BoxedPtr<ResolvedDeployment>>(
          "deployment", boxedRecord<ResolvedDeployment>("com.velmora.app.daemon.endpoints.remDev.server.deploy.ResolvedDeployment"))),
      archiveUploadState(optionalValue<BoxedPtr<BackendArchiveUploadState>>(
          "archiveUploadState",
          boxedRecord<BackendArchiveUploadState>("com.velmora.app.daemon.endpoints.remDev.server.session.BackendArchiveUploadState"))),
      state(optionalValue<std::string>("state", quill::util::serialization::StringSerializer())),
      error(optionalValue<BoxedPtr<LaunchError>>("error", boxed<LaunchError>(StoredLaunchErrorSerializer::instance()))),
      frontendDownloadError(optionalValue<BoxedPtr<FrontendDownloadErrorType>>(
          "frontendDownloadError", boxed<FrontendDownloadErrorType>(StoredFrontendDownloadErrorSerializer::instance()))),
      sshProcessId(optionalValue<std::string>("sshProcessId", quill::util::serialization::StringSerializer())),
      connectionDetails(optionalRef<app::keychain::KeychainSecret>("connectionDetails", {RefFlags::CASCADE_DELETE})) {}

const RemDevSessionEntity::Type& RemDevSessionEntity::type() {
  static const auto* type = new Type();
  return *type;
}

RemDevSessionEntityPtr RemDevSessionEntity::new_(const ChangeScope& scope, const std::string& id, const EnvironmentPtr& environment,
                                                 const ResolvedDeployment& deployment) {
  if (!environment) throw quill::util::IllegalArgumentException("environment");
  const auto& t = type();
  const auto created = t.new_(scope, [&](EntityBuilder::Target& b) {
    b.set(quill::kernel::Durable().StorageKeyAttr, std::optional<quill::kernel::StorageKeyPtr>(app::environments::daemonStorageKey()));
    b.set(t.id, id);
    b.set(t.environment, environment);
    b.set(t.deployment, std::optional<BoxedPtr<ResolvedDeployment>>(BoxedValue<ResolvedDeployment>::of(deployment)));
    b.set(t.state, std::optional<std::string>(std::string(Funcs::STATE_CREATED)));
  });
  return std::static_pointer_cast<const RemDevSessionEntity>(created);
}

RemDevSessionEntityPtr RemDevSessionEntity::findById(const std::string& id) {
  return std::static_pointer_cast<const RemDevSessionEntity>(tendrildb::EntityAttributeFuncs::entity(type().id, tendrildb::Value(id)));
}

std::vector<RemDevSessionEntityPtr> RemDevSessionEntity::all() {
  std::vector<RemDevSessionEntityPtr> out;
  for (const auto& entity : type().all()) out.push_back(std::static_pointer_cast<const RemDevSessionEntity>(entity));
  return out;
}

std::string RemDevSessionEntity::id() const { return type().id.getValue(*this); }
EnvironmentPtr RemDevSessionEntity::environment() const { return type().environment.getValue(*this); }
std::optional<std::string> RemDevSessionEntity::channelId() const { return type().channelId.getValue(*this); }
std::optional<ResolvedDeployment> RemDevSessionEntity::deployment() const { return unboxed(type().deployment.getValue(*this)); }
std::optional<BackendArchiveUploadState> RemDevSessionEntity::archiveUploadState() const {
  return unboxed(type().archiveUploadState.getValue(*this));
}
std::optional<std::string> RemDevSessionEntity::state() const { return type().state.getValue(*this); }
std::optional<LaunchError> RemDevSessionEntity::error() const { return unboxed(type().error.getValue(*this)); }
std::optional<FrontendDownloadErrorType> RemDevSessionEntity::frontendDownloadError() const {
  return unboxed(type().frontendDownloadError.getValue(*this));
}
std::optional<std::string> RemDevSessionEntity::sshProcessId() const { return type().sshProcessId.getValue(*this); }
app::keychain::KeychainSecretPtr RemDevSessionEntity::connectionDetailsSecret() const {
  return type().connectionDetails.getValue(*this).value_or(nullptr);
}

void RemDevSessionEntity::adoptDeployment(const ChangeScope& scope, const ResolvedDeployment& deployment) const {
  if (type().deployment.getValue(*this)) return;
  ChangeScopeFuncs::set(scope, *this, type().deployment,
                        std::optional<BoxedPtr<ResolvedDeployment>>(BoxedValue<ResolvedDeployment>::of(deployment)));
}

void RemDevSessionEntity::setArchiveUploadState(const ChangeScope& scope, const BackendArchiveUploadState& uploadState) const {
  ChangeScopeFuncs::set(scope, *this, type().archiveUploadState,
                        std::optional<BoxedPtr<BackendArchiveUploadState>>(BoxedValue<BackendArchiveUploadState>::of(uploadState)));
}

void RemDevSessionEntity::setSshProcessId(const ChangeScope& scope, const std::optional<std::string>& id) const {
  ChangeScopeFuncs::set(scope, *this, type().sshProcessId, id);
}

void RemDevSessionEntity::setState(const ChangeScope& scope, const RemDevSessionState& state) const {
  const auto word = Funcs::durableValue(state);
  if (!word) return;
  std::optional<std::string> channel;
  std::optional<std::string> build;
  std::optional<LaunchError> failure;
  std::optional<FrontendDownloadErrorType> downloadFailure;
  if (const auto* deploying = std::get_if<Deploying>(&state)) channel = deploying->channelId;
  if (const auto* deployed = std::get_if<Deployed>(&state)) {
    channel = deployed->channelId;
    build = deployed->buildNumber;
  }
  if (const auto* failed = std::get_if<Failed>(&state)) {
    build = failed->buildNumber;
    failure = failed->error;
    downloadFailure = failed->frontendDownloadError;
  }
  const auto& t = type();
  ChangeScopeFuncs::set(scope, *this, t.state, word);
  ChangeScopeFuncs::set(scope, *this, t.channelId, channel);
  ChangeScopeFuncs::set(scope, *this, t.buildNumber, build);
  ChangeScopeFuncs::set(scope, *this, t.error, boxedValue(failure));
  ChangeScopeFuncs::set(scope, *this, t.frontendDownloadError, boxedValue(downloadFailure));
}

quill::runtime::Task<std::optional<AgentConnectionDetails>> RemDevSessionEntity::getConnectionDetails() const {
  const auto secret = std::dynamic_pointer_cast<const agent::AgentConnectionDetailsEntity>(connectionDetailsSecret());
  if (!secret) co_return std::nullopt;
  const auto loaded = co_await secret->awaitSecret();
  if (const auto* details = std::get_if<AgentConnectionDetails>(&loaded)) co_return *details;
  co_return std::nullopt;
}

void RemDevSessionEntity::setConnectionDetails(const ChangeScope& scope, const std::optional<AgentConnectionDetails>& details) const {
  const auto secret = std::dynamic_pointer_cast<const agent::AgentConnectionDetailsEntity>(connectionDetailsSecret());
  if (secret && details) {
    secret->setSecret(scope, *details);
  } else if (!secret && details) {
    const auto created = agent::AgentConnectionDetailsEntity::new_(scope, id(), *details);
    ChangeScopeFuncs::set(scope, *this, type().connectionDetails, std::optional<app::keychain::KeychainSecretPtr>(created));
  } else if (secret) {
    scope.delete_(*secret);
  }
}

RemDevSessionState RemDevSessionEntity::restoredState() const {
  const auto& t = type();
  std::optional<std::string> build = t.buildNumber.getValue(*this);
  if (!build) {
    if (const auto stored = deployment()) build = stored->request.buildNumber;
  }
  const auto word = state();
  if (word == Funcs::STATE_FAILED) {
    const LaunchError failure =
        error().value_or(LaunchError(ws::launch_error::GenericLaunchError{std::string(Funcs::FAILED_BEFORE_RESTART)}));
    return Failed{failure, build, frontendDownloadError()};
  }
  if (!word || word == Funcs::STATE_DEPLOYED) {
    if (const auto channel = channelId()) return Deployed{*channel, build, std::nullopt};
    return Created{};
  }
  return Created{};
}

std::optional<std::string> RemDevSessionEntity::restoredChannelId() const {
  if (state() != Funcs::STATE_DEPLOYING) return std::nullopt;
  return channelId();
}

std::optional<std::string> RemDevSessionEntityFuncs::durableValue(const RemDevSessionState& state) {
  switch (state.index()) {
    case 0:
      return std::string(STATE_CREATED);
    case 1:
      return std::string(STATE_DEPLOYING);
    case 2:
      return std::string(STATE_DEPLOYED);
    case 3:
      return std::string(STATE_FAILED);
    default:
      return std::nullopt;
  }
}

quill::runtime::Task<void> RemDevSessionEntityFuncs::initRemDevStorage(quill::runtime::Scope scope, app::keychain::KeychainPtr keychain) {
  co_await quill::kernel::ChangeFuncs::change([](const ChangeScope& change) {
    change.register_(RemDevSessionEntity::type());
    change.register_(agent::AgentConnectionDetailsEntity::type());
  });
  auto synchronise = [keychain]() -> quill::runtime::Task<void> {
    co_await app::keychain::SecretsFuncs::handleKeychainEntityType(keychain, agent::AgentConnectionDetailsEntity::type());
  };
  scope.Launch(synchronise);
}

quill::runtime::Task<void> RemDevSessionEntityFuncs::storeSessionConnection(const std::string& sessionId, std::optional<std::string> sshProcessId,
                                                                            std::optional<AgentConnectionDetails> details) {
  co_await quill::kernel::ChangeFuncs::change([&](const ChangeScope& scope) {
    const auto entity = RemDevSessionEntity::findById(sessionId);
    if (!entity) return;
    entity->setSshProcessId(scope, sshProcessId);
    entity->setConnectionDetails(scope, details);
  });
}

}  // namespace app::daemon::endpoints::remDev::server::session
