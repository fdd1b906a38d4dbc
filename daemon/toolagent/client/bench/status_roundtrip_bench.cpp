// GET /status round trips per second through the agent client (the factory's client, connected to a
// stand-in agent over an `ssh -D` SOCKS5 forwarding of the loopback sshd), against one keep-alive
// `curl --socks5-hostname` process fetching the same URL many times through the same forwarding, in
// the same run. Rounds alternate between the two; the medians and their ratio are printed.
//
//   daemon_toolagent_client_status_roundtrip_bench [requests per round = 2000] [rounds = 5]

#include "daemon/toolagent/client/agent_client_factory.h"
#include "daemon/toolagent/client/agent_system_api.h"
#include "daemon/toolagent/client/tests/fake_agent.h"
#include "daemon/toolagent/client/tests/socks_tunnel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

using namespace app::daemon::agent::client;
namespace handshake = app::daemon::agent::handshake;
namespace rt = quill::runtime;
using fake_agent::Answer;
using fake_agent::FakeAgent;
using fake_agent::Seen;
using fake_agent::WebSocket;
using quill::runtime::Task;

const handshake::AgentHandshakeVersionNumber kExpected{0, "20231108", "3.11.0.89454"};

class Silent final : public app::logger::Logger {
 public:
  void log(const app::logger::LogMessage&) override {}
};

class TunnelDeployer : public AgentDeployer {
 public:
  TunnelDeployer(uint16_t agentPort, app::daemon::endpoints::runtime::client::SocksProxy proxy) : port_(agentPort), proxy_(std::move(proxy)) {}
  Task<std::shared_ptr<const AgentConnection>> deployAgent(bool) override {
    auto details = std::make_shared<AgentConnection>();
    details->rest = AgentEndpoint{"127.0.0.1", port_};
    details->authToken = app::daemon::endpoints::runtime::shared::SecretText{"bench-token"};
    details->proxy = proxy_;
    co_return details;
  }

 private:
  uint16_t port_;
  app::daemon::endpoints::runtime::client::SocksProxy proxy_;
};

class NoEvictor : public LegacyAgentEvictor {
 public:
  Task<void> requestLegacyAgentQuit(const AgentConnection&) override { co_return; }
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ClientRound(AgentClient& client, int requests) {
  auto api = app::daemon::agent::endpoints::system::client::agentSystemApi(client);
  const auto start = std::chrono::steady_clock::now();
  rt::RunBlocking(
      [&]() -> Task<void> {
        for (int i = 0; i < requests; ++i) co_await api.status();
      },
      rt::Context(rt::dispatchers::Default()));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return requests / took.count();
}

// One curl process, one kept-alive connection through the proxy, `requests` URLs.
double CurlRound(const std::string& configFile, int requests) {
  const std::string command = "curl -s -K " + configFile + " > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (rc != 0) {
    std::fprintf(stderr, "curl failed (%d)\n", rc);
    std::exit(1);
  }
  return requests / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  FakeAgent agent(
      [](const Seen& seen) { return seen.target == "/status" ? Answer{200, R"({"status":"ok","os":"Linux"})"} : Answer{404, "no"}; },
      [](WebSocket& ws, const Seen&) {
        fake_agent::Write(ws, fake_agent::Welcome(kExpected.agentVersion.value_or("")));
        fake_agent::Read(ws);
        fake_agent::Read(ws);  // held until the client goes
      });
  socks_tunnel::SocksTunnel tunnel;
  const auto proxy = tunnel.proxy();

  const std::string configFile = "/tmp/velmora-status-bench-" + std::to_string(::getpid()) + ".curlrc";
  {
    std::ofstream config(configFile);
    config << "socks5-hostname = \"" << proxy.host << ":" << proxy.port << "\"\n";
    config << "header = \"Authorization: Bearer bench-token\"\n";
    const std::string url = "http://127.0.0.1:" + std::to_string(agent.port()) + "/status";
    for (int i = 0; i < requests; ++i) config << "url = \"" << url << "\"\n";
  }

  auto logger = std::make_shared<Silent>();
  const std::shared_ptr<AgentClient> client = rt::RunBlocking(
      [&]() -> Task<std::shared_ptr<AgentClient>> {
        const std::shared_ptr<AgentDeployer> deployer = std::make_shared<TunnelDeployer>(agent.port(), proxy);
        const handshake::AgentVersionChecker atLeast = handshake::checker::AtLeast{false};
        const std::shared_ptr<LegacyAgentEvictor> evictor = std::make_shared<NoEvictor>();
        co_return co_await AgentClientFactoryFuncs::createAgentClient(logger, deployer, kExpected, atLeast, evictor);
      },
      rt::Context(rt::dispatchers::Default()));
  // Held as a use, so that the idle close stays away for the whole run.
  rt::CompletableDeferred<bool> done;
  auto hold = rt::MakeScope(rt::Context(rt::dispatchers::Default()));
  std::function<Task<void>()> held = [done]() -> Task<void> { co_await done.Await(); };
  auto holder = [client, held]() -> Task<void> { co_await client->nonClosable<void>("benchmark", held); };
  hold.Launch(holder);

  ClientRound(*client, requests / 10 + 1);  // warm-up: the connection and the pools
  CurlRound(configFile, requests);
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(ClientRound(*client, requests));
    theirs.push_back(CurlRound(configFile, requests));
  }
  done.Complete(true);
  client->close();
  std::remove(configFile.c_str());

  const double client_rate = Median(ours);
  const double curl_rate = Median(theirs);
  std::printf("GET /status through ssh -D, %d requests per round, %d rounds (medians)\n", requests, rounds);
  std::printf("  agent client           %10.0f round trips/s\n", client_rate);
  std::printf("  curl --socks5-hostname %10.0f round trips/s\n", curl_rate);
  std::printf("  ratio client/curl      %10.2f\n", client_rate / curl_rate);
  return 0;
}
