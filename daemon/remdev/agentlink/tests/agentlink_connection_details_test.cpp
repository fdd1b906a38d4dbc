// A session's agent connection details: their JSON form in the keychain (every key required, nulls
// allowed), encode and decode against the connection, and storing and restoring them around a restart
// with a real process tracker and a real local process standing in for the SSH client.

#include "applib/logger/recording_logger.h"
#include "daemon/endpoints/ssh/process_tracker.h"
#include "daemon/entities/testsupport/kernel_test_support.h"
#include "daemon/remdev/agentlink/connection_details.h"
#include "daemon/remdev/agentlink/tests/shell_commands.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server::agent {
namespace {

namespace rt = quill::runtime;
using app::daemon::endpoints::ssh::SshCommandRecordEntity;
using app::daemon::endpoints::ssh::SshProcessTracker;
using app::daemon::openssh::impl::OpenSshProcess;
using app::daemon::openssh::impl::ProcessDescription;
using Funcs = AgentConnectionDetailsPersistenceFuncs;

const char* kToken = "tok-7f3a9c-secret";

DaemonAgentConnection fullConnection() {
  DaemonAgentConnection c;
  c.rest = AgentEndpoint{"127.0.0.1", 45001};
  c.rpc = AgentEndpoint{"127.0.0.1", 45002};
  c.authToken = kToken;
  c.proxy = SocksProxy{"127.0.0.1", 40999};
  return c;
}

TEST(AgentConnectionDetails, EncodeDecodeAndTheirJson) {
  const auto& type = AgentConnectionDetailsEntity::type();
  EXPECT_EQ(type.ident(), "agent-connection-details");

  DaemonAgentConnection bare;
  bare.rest = AgentEndpoint{"10.0.0.2", 8080};
  const AgentConnectionDetails bareDetails = Funcs::encode(bare);
  const auto bareJson = nlohmann::json::parse(type.encode(app::keychain::SecretValue<AgentConnectionDetails>(bareDetails)));
  EXPECT_EQ(bareJson, nlohmann::json::parse(R"({"restHost":"10.0.0.2","restPort":8080,"rpcHost":null,"rpcPort":null,"authToken":null,"proxyPort":null})"));

  const AgentConnectionDetails full = Funcs::encode(fullConnection());
  EXPECT_EQ(full, (AgentConnectionDetails{"127.0.0.1", 45001, "127.0.0.1", 45002, SecretText{kToken}, 40999}));
  const auto text = quill::records::ValueText(full);
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  EXPECT_EQ(toString(fullConnection()),
            "DaemonAgentConnection(rest=AgentEndpoint(host=127.0.0.1, port=45001), rpc=AgentEndpoint(host=127.0.0.1, port=45002), "
            "authToken=****, proxy=socks5://127.0.0.1:40999, sshProcess=null)");

  // Back from the keychain's text: the same record; then to a connection with the process given.
  const auto state = type.decode(type.encode(app::keychain::SecretValue<AgentConnectionDetails>(full)));
  const auto& read = dynamic_cast<const app::keychain::SecretValue<AgentConnectionDetails>&>(*state).value;
  EXPECT_EQ(read, full);
  const DaemonAgentConnection decoded = Funcs::decode(read, nullptr);
  EXPECT_EQ(decoded.proxy->host, "127.0.0.1");
  EXPECT_EQ(decoded.proxy->port, 40999);
  EXPECT_EQ(Funcs::encode(decoded), full);

  // An RPC host without its port gives no RPC endpoint, and encoding that gives both null.
  AgentConnectionDetails halfRpc = full;
  halfRpc.rpcPort = std::nullopt;
  const DaemonAgentConnection noRpc = Funcs::decode(halfRpc, nullptr);
  EXPECT_FALSE(noRpc.rpc.has_value());
  EXPECT_EQ(Funcs::encode(noRpc).rpcHost, std::nullopt);
}

TEST(AgentConnectionDetails, AStoredProxyPortOutsideThePortsMeansNoProxyWithAWarning) {
  auto logs = std::make_shared<app::logger::RecordingLogger>();
  const app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(logs);
  const std::vector<std::pair<int32_t, std::optional<uint16_t>>> cases = {
      {1, 1}, {65535, 65535}, {0, std::nullopt}, {-1, std::nullopt}, {65536, std::nullopt}, {70000, std::nullopt}, {-65535, std::nullopt}};
  int warned = 0;
  for (const auto& [stored, proxy] : cases) {
    AgentConnectionDetails details = Funcs::encode(fullConnection());
    details.proxyPort = stored;
    const DaemonAgentConnection decoded = Funcs::decode(details, nullptr);
    EXPECT_EQ(decoded.proxy.has_value(), proxy.has_value()) << stored;
    if (decoded.proxy && proxy) EXPECT_EQ(decoded.proxy->port, *proxy) << stored;
    if (!proxy) ++warned;
    const auto warnings = logs->messages(app::logger::Level::WARN);
    EXPECT_EQ(warnings.size(), static_cast<size_t>(warned)) << stored;
    if (!proxy && !warnings.empty()) {
      EXPECT_EQ(warnings.back(), "The stored SOCKS proxy port " + std::to_string(stored) + " is not a port; the agent is reached without a proxy");
    }
  }
}

TEST(AgentConnectionDetails, EveryKeyIsRequiredEvenTheNullableOnes) {
  const auto& type = AgentConnectionDetailsEntity::type();
  const std::string withNull = R"({"restHost":"h","restPort":1,"rpcHost":null,"rpcPort":null,"authToken":null,"proxyPort":null})";
  const auto state = type.decode(withNull);
  EXPECT_FALSE(dynamic_cast<const app::keychain::SecretValue<AgentConnectionDetails>&>(*state).value.proxyPort.has_value());
  for (const char* bad : {R"({"restHost":"h","restPort":1,"rpcHost":null,"rpcPort":null,"authToken":"secret-x"})",
                          R"({"restHost":null,"restPort":1,"rpcHost":null,"rpcPort":null,"authToken":null,"proxyPort":null})",
                          R"({"restHost":"h","rpcHost":null,"rpcPort":null,"authToken":null,"proxyPort":null})"}) {
    try {
      type.decode(bad);
      ADD_FAILURE() << bad;
    } catch (const quill::util::IllegalArgumentException& e) {
      EXPECT_EQ(std::string(e.what()).find("secret-x"), std::string::npos) << e.what();
    }
  }
}

void inKernel(std::function<rt::Task<void>(rt::Scope, quill::kernel::TransactorPtr)> body) {
  const auto registerTypes = [](const tendrildb::ChangeScope& scope) { scope.register_(SshCommandRecordEntity::type()); };
  app::entities::testing::InKernelWith(registerTypes, body);
}

std::shared_ptr<OpenSshProcess> idleProcess(const rt::Scope& scope, const std::string& id) {
  const ProcessDescription description{app::daemon::remdev::testing::idleCommand(), {}, false};
  return std::make_shared<OpenSshProcess>(id, description.command, nullptr, std::nullopt, description, std::nullopt, scope,
                                          std::vector<std::string>{});
}

struct Written {
  std::string sessionId;
  std::optional<std::string> processId;
  std::optional<AgentConnectionDetails> details;
};

TEST(AgentConnectionDetailsPersistence, StoreTracksTheProcessAndWritesOrClears) {
  inKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> rt::Task<void> {
    const auto body = [&](rt::Scope scope) -> rt::Task<void> {
      auto tracker = std::make_shared<SshProcessTracker>(std::make_shared<app::daemon::endpoints::ssh::ProcessSocketManager>(scope), scope);
      std::vector<Written> written;
      SessionConnectionWriter writer = [&written](const std::string& id, std::optional<std::string> processId,
                                                   std::optional<AgentConnectionDetails> details) -> rt::Task<void> {
        written.push_back({id, std::move(processId), std::move(details)});
        co_return;
      };
      auto process = idleProcess(scope, "d00d0001");
      DaemonAgentConnection connection = fullConnection();
      connection.sshProcess = process;
      co_await Funcs::storeConnectionDetails(*tracker, "s1", "conn", connection, writer);
      EXPECT_EQ(tracker->findProcess("d00d0001"), process);
      co_await Funcs::storeConnectionDetails(*tracker, "s1", "conn", std::nullopt, writer);
      DaemonAgentConnection withoutProcess = fullConnection();
      co_await Funcs::storeConnectionDetails(*tracker, "s2", "conn", withoutProcess, writer);
      EXPECT_EQ(written.size(), 3u);
      if (written.size() == 3) {
        EXPECT_EQ(written[0].processId, "d00d0001");
        EXPECT_EQ(written[0].details, Funcs::encode(fullConnection()));
        EXPECT_FALSE(written[1].processId || written[1].details);
        EXPECT_EQ(written[2].sessionId, "s2");
        EXPECT_FALSE(written[2].processId || written[2].details);
      }
      process->close(true);
      co_await process->awaitFinished();
    };
    co_await rt::CoroutineScope(body);
  });
}

TEST(AgentConnectionDetailsPersistence, RestoreYieldsTheConnectionOrKillsTheProcess) {
  auto recording = std::make_shared<app::logger::RecordingLogger>();
  inKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> rt::Task<void> {
    const auto body = [&](rt::Scope scope) -> rt::Task<void> {
      auto tracker = std::make_shared<SshProcessTracker>(std::make_shared<app::daemon::endpoints::ssh::ProcessSocketManager>(scope), scope);
      const AgentConnectionDetails stored = Funcs::encode(fullConnection());
      auto answering = [stored]() -> rt::Task<std::optional<AgentConnectionDetails>> { co_return stored; };
      auto empty = []() -> rt::Task<std::optional<AgentConnectionDetails>> { co_return std::nullopt; };
      // The keychain that never delivers: the wait ends only by the time limit.
      auto silent = []() -> rt::Task<std::optional<AgentConnectionDetails>> {
        co_await rt::AwaitCancellation();
        co_return std::nullopt;
      };

      // No process id, or one the tracker does not know: nothing, no log line.
      const SessionConnectionSlot withoutId{std::nullopt, answering};
      auto none = co_await Funcs::restoreConnectionDetails(withoutId, *tracker, Funcs::kRestoreTimeout, recording);
      EXPECT_FALSE(none.has_value());
      const SessionConnectionSlot unknownId{"nope", answering};
      auto unknown = co_await Funcs::restoreConnectionDetails(unknownId, *tracker, Funcs::kRestoreTimeout, recording);
      EXPECT_FALSE(unknown.has_value());
      EXPECT_TRUE(recording->records.empty());

      auto kept = idleProcess(scope, "d00d0002");
      co_await tracker->trackProcessAcrossRestarts("conn", kept);
      const SessionConnectionSlot keptSlot{"d00d0002", answering};
      auto restored = co_await Funcs::restoreConnectionDetails(keptSlot, *tracker, Funcs::kRestoreTimeout, recording);
      EXPECT_TRUE(restored && restored->sshProcess == kept && restored->proxy && restored->proxy->port == 40999);
      EXPECT_TRUE(recording->records.empty());

      auto withoutDetails = idleProcess(scope, "d00d0003");
      co_await tracker->trackProcessAcrossRestarts("conn", withoutDetails);
      const SessionConnectionSlot emptySlot{"d00d0003", empty};
      auto gone = co_await Funcs::restoreConnectionDetails(emptySlot, *tracker, Funcs::kRestoreTimeout, recording);
      EXPECT_FALSE(gone.has_value());
      co_await withoutDetails->awaitFinished();  // killed
      EXPECT_EQ(recording->messages(app::logger::Level::WARN),
                std::vector<std::string>{"Couldn't restore connection details, killing the old SSH process"});

      auto late = idleProcess(scope, "d00d0004");
      co_await tracker->trackProcessAcrossRestarts("conn", late);
      const SessionConnectionSlot silentSlot{"d00d0004", silent};
      const std::chrono::milliseconds shortLimit(1);
      auto timedOut = co_await Funcs::restoreConnectionDetails(silentSlot, *tracker, shortLimit, recording);
      EXPECT_FALSE(timedOut.has_value());
      co_await late->awaitFinished();
      EXPECT_EQ(recording->messages(app::logger::Level::WARN),
                (std::vector<std::string>{"Couldn't restore connection details, killing the old SSH process", "Timed out waiting to fetch connection details",
                                          "Couldn't restore connection details, killing the old SSH process"}));
      kept->close(true);
      co_await kept->awaitFinished();
      for (const auto& record : recording->records) EXPECT_EQ(app::logger::toString(record).find(kToken), std::string::npos);
    };
    co_await rt::CoroutineScope(body);
  });
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::agent
