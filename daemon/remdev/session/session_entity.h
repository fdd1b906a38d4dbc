#pragma once
// The durable mirror of a remote-development session in the daemon's snapshot: its id and environment,
// the resolved deployment, the uploaded archive's state, the last stored session state with its channel,
// build and failure, the SSH process of the agent connection and the keychain secret of its details.

#include "daemon/entities/domain/environments.h"
#include "daemon/entities/ids/boxed_value.h"
#include "daemon/entities/keychain/keychain.h"
#include "daemon/entities/keychain/secrets.h"
#include "daemon/remdev/deploy/archive_upload_state.h"
#include "daemon/remdev/session/session_state.h"
#include "kernel/durable/durable.h"
#include "kernel/tendrildb/change.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app::daemon::endpoints::remDev::server::agent {
struct AgentConnectionDetails;
}

namespace app::daemon::endpoints::remDev::server::session {

using app::environments::EnvironmentPtr;
using app::ids::BoxedPtr;
using agent::AgentConnectionDetails;
using deploy::BackendArchiveUploadState;
using tendrildb::ChangeScope;
using tendrildb::EID;

class RemDevSessionEntity final : public tendrildb::Entity {
 public:
  explicit RemDevSessionEntity(EID eid) : eid_(eid) {}
  EID eid() const override { return eid_; }
  std::string Text() const override { return "RemDevSessionEntity(" + std::to_string(eid_) + ")"; }

  class Type final : public quill::kernel::DurableEntityType {
   public:
    Type();
    const tendrildb::RequiredAttr<std::string>& id;
    const tendrildb::RequiredAttr<EnvironmentPtr>& environment;
    const tendrildb::OptionalAttr<std::string>& channelId;
    const tendrildb::OptionalAttr<std::string>& buildNumber;
    const tendrildb::OptionalAttr<BoxedPtr<ResolvedDeployment>>& deployment;
    const tendrildb::OptionalAttr<BoxedPtr<BackendArchiveUploadState>>& archiveUploadState;
    const tendrildb::OptionalAttr<std::string>& state;
    const tendrildb::OptionalAttr<BoxedPtr<LaunchError>>& error;
    const tendrildb::OptionalAttr<BoxedPtr<FrontendDownloadErrorType>>& frontendDownloadError;
    const tendrildb::OptionalAttr<std::string>& sshProcessId;
    const tendrildb::OptionalAttr<app::keychain::KeychainSecretPtr>& connectionDetails;
  };
  // "com.velmora.app.daemon.endpoints.remDev.server.RemDevSessionEntity"
  static const Type& type();

  // A new entity in state "created" with the daemon's storage key.
  static std::shared_ptr<const RemDevSessionEntity> new_(const ChangeScope& scope, const std::string& id,
                                                         const EnvironmentPtr& environment, const ResolvedDeployment& deployment);
  // Through the unique index of `id`; none when no entity holds it.
  static std::shared_ptr<const RemDevSessionEntity> findById(const std::string& id);
  static std::vector<std::shared_ptr<const RemDevSessionEntity>> all();

  std::string id() const;
  EnvironmentPtr environment() const;
  std::optional<std::string> channelId() const;
  std::optional<ResolvedDeployment> deployment() const;
  std::optional<BackendArchiveUploadState> archiveUploadState() const;
  std::optional<std::string> state() const;
  std::optional<LaunchError> error() const;
  std::optional<FrontendDownloadErrorType> frontendDownloadError() const;
  std::optional<std::string> sshProcessId() const;
  app::keychain::KeychainSecretPtr connectionDetailsSecret() const;

  // Stores the deployment only when the entity holds none.
  void adoptDeployment(const ChangeScope& scope, const ResolvedDeployment& deployment) const;
  void setArchiveUploadState(const ChangeScope& scope, const BackendArchiveUploadState& uploadState) const;
  // None retracts the id.
  void setSshProcessId(const ChangeScope& scope, const std::optional<std::string>& id) const;
  // Writes the state word with its channel, build, error and download failure; Closed writes nothing.
  void setState(const ChangeScope& scope, const RemDevSessionState& state) const;

  // The agent connection details from the keychain: none without a reference, or when the keychain
  // gave a failure or nothing; waits until the keychain synchronisation has loaded the secret.
  quill::runtime::Task<std::optional<AgentConnectionDetails>> getConnectionDetails() const;
  // Replaces, creates or deletes the referenced secret; none without a reference changes nothing.
  void setConnectionDetails(const ChangeScope& scope, const std::optional<AgentConnectionDetails>& details) const;

  // The stored state as a restarted daemon takes it up.
  RemDevSessionState restoredState() const;
  // The stored channel of a session that was deploying, else none.
  std::optional<std::string> restoredChannelId() const;

 private:
  EID eid_;
};
using RemDevSessionEntityPtr = std::shared_ptr<const RemDevSessionEntity>;

struct RemDevSessionEntityFuncs {
  static constexpr std::string_view STATE_CREATED = "created";
  static constexpr std::string_view STATE_DEPLOYING = "deploying";
  static constexpr std::string_view STATE_DEPLOYED = "deployed";
  static constexpr std::string_view STATE_FAILED = "failed";
  // The generic error of a session stored as failed without its error.
  static constexpr std::string_view FAILED_BEFORE_RESTART = "The deployment failed before the daemon restarted";

  // The stored word of a state; none for Closed.
  static std::optional<std::string> durableValue(const RemDevSessionState& state);
  // Registers the session type and the connection-details secret type, and starts in `scope` the task
  // that keeps those secrets in step with the keychain. Returns once that task is started.
  static quill::runtime::Task<void> initRemDevStorage(quill::runtime::Scope scope, app::keychain::KeychainPtr keychain);
  // The agent link's one transaction for a session: its SSH process id and connection details.
  static quill::runtime::Task<void> storeSessionConnection(const std::string& sessionId, std::optional<std::string> sshProcessId,
                                                           std::optional<AgentConnectionDetails> details);
};

}  // namespace app::daemon::endpoints::remDev::server::session
