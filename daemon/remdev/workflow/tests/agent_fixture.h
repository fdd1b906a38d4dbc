#pragma once
// A stand-in tool agent on loopback scripted per case (REST answers per path, in order, and the frames
// of each stream), the agent client over it, a deployment attempt, and the workflow under test.

#include "daemon/remdev/workflow/workflow.h"

#include "applib/logger/recording_logger.h"
#include "daemon/remdev/thinclient/tests/fixtures.h"
#include "daemon/toolagent/client/tests/fake_agent.h"
#include "daemon/toolagent/client/tests/fixed_transport.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

namespace app::daemon::products::larkspur::remDev::deploy::workflow_test {

namespace rt = quill::runtime;
namespace records = app::daemon::toolagent::records;
namespace shared = app::daemon::endpoints::runtime::shared;
namespace websocket = boost::beast::websocket;
namespace states = server::deploy::status::deployment_state;
using app::logger::Level;
using fake_agent::Answer;
using fake_agent::FakeAgent;
using fake_agent::Seen;
using fake_agent::WebSocket;

class ScriptedAgent {
 public:
  ScriptedAgent()
      : agent_([this](const Seen& seen) { return answer(seen); },
               [this](WebSocket& ws, const Seen& seen) { stream(ws, seen); }) {}

  // The next answers to a REST path, in order; the last one repeats.
  void rest(const std::string& target, std::vector<std::string> bodies) {
    std::lock_guard lock(mutex_);
    for (auto& body : bodies) rest_[target].push_back(std::move(body));
  }
  // The frames of the next stream opened on `target`, then a normal close.
  void stream(const std::string& target, std::vector<std::string> frames) {
    std::lock_guard lock(mutex_);
    streams_[target].push_back(std::move(frames));
  }
  // The requests seen on `target` (bodies), in order.
  std::vector<std::string> bodies(const std::string& target) {
    std::vector<std::string> out;
    for (const auto& s : agent_.seen()) {
      if (s.target == target) out.push_back(s.body);
    }
    return out;
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& s : agent_.seen()) out.push_back(s.target);
    return out;
  }
  uint16_t port() const { return agent_.port(); }

 private:
  Answer answer(const Seen& seen) {
    std::lock_guard lock(mutex_);
    auto& queue = rest_[seen.target];
    if (queue.empty()) return Answer{404, "no script for " + seen.target};
    Answer a{200, queue.front()};
    if (queue.size() > 1) queue.pop_front();
    return a;
  }
  void stream(WebSocket& ws, const Seen& seen) {
    std::vector<std::string> frames;
    {
      std::lock_guard lock(mutex_);
      auto& queue = streams_[seen.target];
      if (!queue.empty()) {
        frames = std::move(queue.front());
        queue.pop_front();
      }
    }
    for (const auto& f : frames) {
      ws.text(true);
      ws.write(boost::asio::buffer(f));
    }
    boost::system::error_code ignored;
    ws.close(websocket::close_code::normal, ignored);
    boost::beast::flat_buffer rest;
    ws.read(rest, ignored);  // until the client's close answer
  }

  std::mutex mutex_;
  std::map<std::string, std::deque<std::string>> rest_;
  std::map<std::string, std::deque<std::vector<std::string>>> streams_;
  FakeAgent agent_;
};

inline std::string stateFrame(const std::string& channel, const std::string& state) {
  return R"({"type":"state","channelId":")" + channel +
         R"(","toolId":"IU","version":null,"buildNumber":"241.5","state":{"type":")" + state +
         R"("},"progress":0.5})";
}
inline std::string finishedFrame(const std::string& channel) {
  return R"({"type":"finished","channelId":")" + channel +
         R"(","toolId":"IU","version":null,"buildNumber":"241.5"})";
}
inline std::string toolsBody(
    const std::vector<std::tuple<std::string, std::string, std::string, bool>>& tools) {
  std::string out = R"({"tools":[)";
  for (size_t i = 0; i < tools.size(); ++i) {
    const auto& [channel, toolId, build, running] = tools[i];
    out += (i ? "," : "") + std::string(R"({"channelId":")") + channel + R"(","toolId":")" + toolId +
           R"(","buildNumber":")" + build + R"(","isRunning":)" + (running ? "true" : "false") +
           R"(,"toolName":"Velmora IDE","versionName":"2024.1"})";
  }
  return out + "]}";
}

struct WorkflowFixture {
  ScriptedAgent agent;
  std::shared_ptr<app::logger::RecordingLogger> recording = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle logs = app::logger::Companion::instance()->setGlobalDelegate(recording);
  std::shared_ptr<AgentClient> client;
  thinclient_test::TempDir temp;
  thinclient_test::RecordingProvider provider;
  std::shared_ptr<const FrontendDownloader> downloader;
  DeploymentAttemptPtr attempt;
  WorkflowSessionPorts ports;
  std::vector<std::vector<std::string>> questions;
  std::string answer = "update";

  explicit WorkflowFixture(server::deploy::ResolvedDeployment deployment = {},
                           std::optional<std::string> channel = std::nullopt, bool resumed = false) {
    using namespace app::daemon::agent::client;
    AgentConnection details{{"127.0.0.1", agent.port()}, std::nullopt, std::nullopt, std::nullopt, {}};
    auto transport = std::make_shared<fixed_transport::FixedTransport>(
        DefaultAgentTransportFactory(nullptr).createHttpClient(details));
    client = std::make_shared<impl::AgentClientImpl>(recording, transport);
    downloader = vrzc::downloader::InitializeFrontendDownloaderFuncs::frontendDownloader(provider,
                                                                                         temp.path / "cache");
    attempt = std::make_shared<DeploymentAttempt>(std::move(deployment), resumed, channel);
    ports.sessionId = "s-1";
    ports.clientCount = [] { return 1; };
    ports.expectClient = [](const std::string&) { return true; };
    ports.askController = [this](std::string scenario, std::string ideName,
                                 std::string build) -> Task<std::string> {
      questions.push_back({scenario, ideName, build});
      co_return answer;
    };
    ports.sshHost = [] { return LarkLightSshHost{"dev", "127.0.0.1", 22, {"/k"}}; };
  }
  ~WorkflowFixture() { logs.close(); }

  std::unique_ptr<PrepareAndLaunchIdeWorkflow> workflow() {
    auto w = std::make_unique<PrepareAndLaunchIdeWorkflow>(attempt, downloader, ports);
    w->bindAgent(*client);
    return w;
  }
  template <class F>
  auto run(F body) {
    auto w = workflow();
    return rt::RunBlocking([&]() { return body(*w); });
  }
  std::vector<std::string> lines(Level level) { return recording->messages(level); }
  bool logged(Level level, const std::string& line) {
    const auto all = lines(level);
    return std::find(all.begin(), all.end(), line) != all.end();
  }
};

}  // namespace app::daemon::products::larkspur::remDev::deploy::workflow_test
