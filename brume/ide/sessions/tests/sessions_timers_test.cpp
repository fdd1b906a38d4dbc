// The sessions channel's timed work on a host whose timers the test moves on: the reconcile listing
// and its report of changes that no watch explains, and the close of a channel left without
// subscriber.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "brume/ide/json/reader.h"
#include "brume/ide/sessions/tests/supervisor_standin.h"
#include "brume/ide/tests/ide_connection.h"
#include "brume/ide/tests/in_process_ide.h"

namespace fs = std::filesystem;
using brume::json::Value;

namespace brume::sessions::testing {
namespace {

const std::string kId = "abcdefghij23";

struct SessionsTimers : ::testing::Test {
  std::string dir;
  IdeConnection ide{InProcessIde::library()};
  std::string uri;

  void SetUp() override {
    InProcessIde::timers().wait_for_none();  // the channels of earlier tests are gone
    char templ[] = "/tmp/brume-ide-timers-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override { fs::remove_all(dir); }
  void open() {
    Value r = ide.call("x-brume-ide/sessionsOpen", "bmhp-root://", R"("sessionDir":)" + json::quoted(dir));
    uri = r.find("channel")->as_string();
  }
  Value next_of(const std::string& key) {
    Value m = ide.await([&](const Value& m) {
      if (!m.find("method") || m.find("method")->as_string() != "action") return false;
      const Value* a = m.find("params")->find("action");
      return a && a->find("key") && a->find("key")->as_string() == key;
    });
    return *m.find("params")->find("action");
  }
  bool registered() {
    auto& host = *InProcessIde::host();
    std::lock_guard lock(host.state_mutex);
    return host.state.registry.count(uri) > 0;
  }
};

TEST_F(SessionsTimers, TheReconcileReportsAChangeThatNoWatchGave) {
  // Six probes find Hello (the start, then re-probes after 1, 2, 5, 10 and 30 s); the next re-probe
  // would come at 78 s, after the reconcile at 60 s, whose own probe reads the Info.
  StandIn standin{dir, kId, frame(2, info_json(kId, "null"))};
  standin.first_greeting = frame(1, "");
  standin.first_count = 6;
  const pid_t supervisor = standin.fork_serving(7);
  auto& timers = InProcessIde::timers();
  open();
  EXPECT_EQ(next_of(kId).find("value")->find("reason")->as_string(), "probing");
  EXPECT_EQ(next_of(kId).find("value")->find("reason")->as_string(), "the first frame is Hello, not Info");
  using std::chrono::seconds;
  for (auto delay : {seconds(1), seconds(2), seconds(5), seconds(10), seconds(30)}) {
    // Pending: the subscription limit, the reconcile and this re-probe, which comes first.
    EXPECT_EQ(timers.wait_for_scheduled(3), delay);
    timers.advance(delay);
    // The re-probe runs and finds Hello again: the next one is due once its result is in.
  }
  EXPECT_EQ(timers.wait_for_scheduled(3), seconds(60 - 48));
  timers.advance(seconds(12));
  EXPECT_EQ(next_of(kId).find("type")->as_string(), "x-brume-ide/sessionSet");
  Value logged = ide.await([](const Value& m) {
    return m.find("method") && m.find("method")->as_string() == "x-brume-ide/log" &&
           m.find("params")->find("category")->as_string() == "sessions";
  });
  EXPECT_EQ(logged.find("params")->find("message")->as_string(),
            "The reconcile of " + dir + R"( found a change that no watch event gave, of {"abcdefghij23"}: )" +
                R"(sessions {} -> {"abcdefghij23"}, unreadable {"abcdefghij23"} -> {})");
  EXPECT_EQ(logged.find("params")->find("level")->as_string(), "warn");
  ::kill(supervisor, SIGKILL);
  ::waitpid(supervisor, nullptr, 0);
}

TEST_F(SessionsTimers, AChannelWithoutSubscriberClosesAtTheSubscriptionLimit) {
  auto& timers = InProcessIde::timers();
  open();
  EXPECT_EQ(ide.await([](const Value& m) { return m.find("method") && m.find("method")->as_string() == "action"; })
                .find("params")->find("action")->find("status")->as_string(),
            "watching");
  // With its subscriber the channel outlives the limit.
  timers.advance(timers.wait_for_scheduled(2));
  EXPECT_EQ(json::write(ide.call("x-brume-ide/sessionsRescan", uri, "")), "{}");
  EXPECT_TRUE(registered());
  // A channel that the host keeps without subscriber (the host's own rules never do) closes at it.
  open();
  {
    auto& host = *InProcessIde::host();
    std::lock_guard lock(host.state_mutex);
    host.state.registry.at(uri).subscribers.clear();
  }
  // Pending: the first channel's reconcile, and the second's limit and reconcile once it started.
  timers.advance(timers.wait_for_scheduled(3));
  while (registered()) std::this_thread::yield();  // the close runs on the channel's turn
  Value refused = ide.call("x-brume-ide/sessionsRescan", uri, "");
  EXPECT_TRUE(refused.find("code")) << json::write(refused);
}

}  // namespace
}  // namespace brume::sessions::testing
