// A session's agent connection details in gnome-keyring, through the daemon keychain and the libsecret
// back end on a private session bus: stored as their JSON object and seen from outside with
// secret-tool, read back by an entity restored without its value (as after a restart), and missing
// from the keychain, which kills the process left behind. The planted token reaches no log line.

#include "applib/logger/recording_logger.h"
#include "daemon/core/keychain/keychain.h"
#include "daemon/endpoints/ssh/process_tracker.h"
#include "daemon/entities/backends/libsecret_backend.h"
#include "daemon/entities/backends/tests/session_bus.h"
#include "daemon/entities/domain/environments.h"
#include "daemon/entities/testsupport/kernel_test_support.h"
#include "daemon/remdev/agentlink/connection_details.h"
#include "kernel/transactor/change_funcs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace app::daemon::endpoints::remDev::server::agent {
namespace {

namespace rt = quill::runtime;
using app::keychain::testing::PrivateSessionBus;
using app::keychain::testing::RunCommand;
using quill::kernel::ChangeFuncs;
using tendrildb::ChangeScope;
using Funcs = AgentConnectionDetailsPersistenceFuncs;

const char* kPlantedToken = "agent-token-PLANTED-93ab";

// Forwards to the daemon keychain and reports each finished write.
class Observed final : public app::keychain::Keychain {
 public:
  explicit Observed(std::shared_ptr<app::keychain::Keychain> inner) : inner_(std::move(inner)) {}
  rt::Task<app::keychain::LookupResult> read(std::string serviceId, std::string accountId) override {
    co_return co_await inner_->read(std::move(serviceId), std::move(accountId));
  }
  rt::Task<void> write(std::string serviceId, std::string accountId, std::string value) override {
    const std::string event = accountId + (value.empty() ? " removed" : " written");
    co_await inner_->write(std::move(serviceId), std::move(accountId), std::move(value));
    writes.TrySend(event);
  }
  rt::Channel<std::string> writes{rt::kUnlimited};

 private:
  std::shared_ptr<app::keychain::Keychain> inner_;
};

AgentConnectionDetailsEntityPtr restoredEntity(const ChangeScope& s, const std::string& sessionId) {
  const auto& t = AgentConnectionDetailsEntity::type();
  return std::static_pointer_cast<const AgentConnectionDetailsEntity>(t.tendrildb::EntityType::new_(s, [&](tendrildb::EntityBuilder::Target& b) {
    b.set(t.serviceId, AgentConnectionDetailsEntity::kServiceId);
    b.set(t.accountId, sessionId);
  }));
}

// The session's reader of its details: the keychain's value, none when it could not be had.
std::function<rt::Task<std::optional<AgentConnectionDetails>>()> readerOf(AgentConnectionDetailsEntityPtr entity) {
  return [entity]() -> rt::Task<std::optional<AgentConnectionDetails>> {
    auto result = co_await entity->awaitSecret();
    if (const auto* details = std::get_if<AgentConnectionDetails>(&result)) co_return *details;
    co_return std::nullopt;
  };
}

std::shared_ptr<app::daemon::openssh::impl::OpenSshProcess> idleSshProcess(const rt::Scope& scope,
                                                                           const std::string& id) {
  const app::daemon::openssh::impl::ProcessDescription description{{"sh", "-c", "exec tail -f /dev/null"}, {}, false};
  return std::make_shared<app::daemon::openssh::impl::OpenSshProcess>(id, description.command, nullptr, std::nullopt, description,
                                                                       std::nullopt, scope, std::vector<std::string>{});
}

TEST(AgentConnectionDetailsKeychain, StoredReadBackAndMissing) {
#if defined(__SANITIZE_THREAD__)
  // libsecret talks D-Bus on a thread of glib's own, and glib is not built with the thread sanitizer,
  // so its reference counts read as races.
  GTEST_SKIP() << "libsecret's glib is not instrumented for the thread sanitizer";
#endif
  PrivateSessionBus bus;
  const auto backend = app::keychain::LinuxLibsecretKeychainBackend::tryCreate();
  ASSERT_TRUE(backend->isAvailable());
  auto keychain = std::make_shared<Observed>(std::make_shared<app::daemon::keychain::DaemonKeychain>(backend));
  auto recording = std::make_shared<app::logger::RecordingLogger>();
  auto delegate = app::logger::Companion::instance()->setGlobalDelegate(recording);
  const AgentConnectionDetails stored{
      "127.0.0.1", 45001, std::nullopt, std::nullopt, SecretText{kPlantedToken}, 40999};

  auto registerTypes = [](const ChangeScope& scope) {
    scope.registerMixin(quill::kernel::Durable());
    scope.register_(AgentConnectionDetailsEntity::type());
    scope.register_(app::daemon::endpoints::ssh::SshCommandRecordEntity::type());
  };
  auto body = [&](rt::Scope scope) -> rt::Task<void> {
    const auto loop = app::daemon::keychain::KeychainFuncs::handleKeychainSecrets(scope, keychain, AgentConnectionDetailsEntity::type());
    auto create = [&](const ChangeScope& s) { return AgentConnectionDetailsEntity::new_(s, "s-1", stored); };
    co_await ChangeFuncs::change(create);
    std::string event = co_await keychain->writes.Receive();
    EXPECT_EQ(event, "s-1 written");
    const auto looked = RunCommand("secret-tool lookup server 'Velmora: AgentConnectionDetails' user s-1");
    EXPECT_EQ(
        nlohmann::json::parse(looked.out),
        nlohmann::json::parse(
            std::string(
                R"({"restHost":"127.0.0.1","restPort":45001,"rpcHost":null,"rpcPort":null,"authToken":")") +
            kPlantedToken + R"(","proxyPort":40999})"));

    // After a restart the entity comes back from the snapshot without its value, which the keychain
    // gives again; the session's process is found and the connection restored.
    auto tracker = std::make_shared<app::daemon::endpoints::ssh::SshProcessTracker>(
        std::make_shared<app::daemon::endpoints::ssh::ProcessSocketManager>(scope), scope);
    // One session after the restart: its process tracked again, its entity restored, then the restore.
    auto restoreSession = [&](std::string processId, std::string sessionId, std::shared_ptr<app::ssh::SshProcess> process)
        -> rt::Task<std::optional<DaemonAgentConnection>> {
      co_await tracker->trackProcessAcrossRestarts("conn", process);
      auto again = [sessionId](const ChangeScope& s) { return restoredEntity(s, sessionId); };
      const AgentConnectionDetailsEntityPtr entity = co_await ChangeFuncs::change(again);
      const SessionConnectionSlot slot{processId, readerOf(entity)};
      co_return co_await Funcs::restoreConnectionDetails(slot, *tracker);
    };
    auto kept = idleSshProcess(scope, "feed0001");
    auto connection = co_await restoreSession("feed0001", "s-1", kept);
    EXPECT_TRUE(connection && connection->authToken == std::optional<std::string>(kPlantedToken) &&
                connection->sshProcess == kept);
    event = co_await keychain->writes.Receive();  // written back once, as every value read from the keychain
    EXPECT_EQ(event, "s-1 written");

    // A session whose details the keychain does not have: its process is killed.
    auto orphan = idleSshProcess(scope, "feed0002");
    auto none = co_await restoreSession("feed0002", "s-2", orphan);
    EXPECT_FALSE(none.has_value());
    co_await orphan->awaitFinished();

    kept->close(true);
    co_await kept->awaitFinished();
    co_await rt::CancelAndJoin(loop);
  };
  app::entities::testing::InReteKernelWith(registerTypes, body, {.uniqueAttributes = false, .durableMixin = false});
  delegate.close();
  const auto warnings = recording->messages(app::logger::Level::WARN);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Couldn't restore connection details, killing the old SSH process"), warnings.end());
  for (const auto& record : recording->records)
    EXPECT_EQ(app::logger::toString(record).find(kPlantedToken), std::string::npos)
        << app::logger::toString(record);
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::agent
