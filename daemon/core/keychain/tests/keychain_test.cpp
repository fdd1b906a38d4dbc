// The daemon keychain over a recording back end: names, results, failures and one call at a time.

#include "applib/logger/recording_logger.h"
#include "applib/os/tests/scoped_environment.h"
#include "daemon/core/keychain/keychain.h"
#include "kernel/base/tests/death_tests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace app::daemon::keychain {
namespace {

namespace rt = quill::runtime;
using app::keychain::Found;
using app::keychain::LookupResult;
using app::keychain::NotFound;
using app::keychain::Unavailable;
using rt::Task;
using namespace std::chrono_literals;

class FakeBackend final : public app::keychain::KeychainBackend {
 public:
  std::string getName() const override { return "fake"; }
  bool isAvailable() override { return true; }
  std::optional<std::string> getPassword(const std::string& service, const std::string& account) override {
    enter();
    if (failWith) {
      leave();
      throw quill::util::IllegalStateException(*failWith);
    }
    const auto found = entries.find(service + "|" + account);
    leave();
    return found == entries.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  void setPassword(const std::string& service, const std::string& account, const std::string& value) override {
    enter();
    std::this_thread::sleep_for(2ms);  // widens the window in which an overlap would show
    if (failWith) {
      leave();
      throw quill::util::IllegalStateException(*failWith);
    }
    if (!value.empty()) {
      entries[service + "|" + account] = value;
    } else {
      entries.erase(service + "|" + account);
    }
    leave();
  }
  void enter() {
    if (inside.fetch_add(1) != 0) overlapped = true;
  }
  void leave() { inside.fetch_sub(1); }
  std::map<std::string, std::string> entries;
  std::optional<std::string> failWith;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
};

template <class F>
void run(F body) {
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

TEST(DaemonKeychain, ServiceNames) {
  EXPECT_EQ(DaemonKeychain::keychainService(""), "Velmora");
  EXPECT_EQ(DaemonKeychain::keychainService("tokens"), "Velmora: tokens");
}

// A snapshot installation is told by its base path being set at all; Windows holds no empty variables.
#ifdef _WIN32
constexpr const char* kSetButEmpty = "snapshot";
#else
constexpr const char* kSetButEmpty = "";
#endif

TEST(DaemonKeychain, SnapshotInstallationsHaveTheirOwnName) {
  // The snapshot flag is fixed per process at its first use: checked in a child that runs this test
  // alone from the start, since a forked child would keep what the earlier tests fixed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const quill::testing::DeathTestCaptureFolder capture;
  if (capture.refusal()) GTEST_SKIP() << *capture.refusal();
  EXPECT_EXIT(
      {
        app::os::testing::ScopedEnvironmentVariable::put("VELMORA_DAEMON_SNAPSHOT_BASE_PATH", kSetButEmpty);
        std::_Exit(DaemonKeychain::keychainService("tokens") == "Velmora (snapshot): tokens" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DaemonKeychain, ReadsWritesAndFailures) {
  auto backend = std::make_shared<FakeBackend>();
  DaemonKeychain keychain(backend);
  run([&]() -> Task<void> {
    co_await keychain.write("s", "a", std::string("secret"));
    EXPECT_EQ(backend->entries.at("Velmora: s|a"), "secret");
    {
      const LookupResult got = co_await keychain.read("s", "a");
      EXPECT_EQ(got, LookupResult(Found{"secret"}));
    }
    co_await keychain.write("s", "a", std::string(""));
    {
      const LookupResult got = co_await keychain.read("s", "a");
      EXPECT_EQ(got, LookupResult(NotFound{"not found"}));
    }
    backend->entries["Velmora: s|a"] = "";  // an entry holding the empty text reads as missing
    {
      const LookupResult got = co_await keychain.read("s", "a");
      EXPECT_EQ(got, LookupResult(NotFound{"not found"}));
    }
    backend->failWith = "locked";
    {
      const LookupResult got = co_await keychain.read("s", "a");
      EXPECT_EQ(got, LookupResult(Unavailable{"locked"}));
    }
    backend->failWith = "";
    {
      const LookupResult got = co_await keychain.read("s", "a");
      EXPECT_EQ(got, LookupResult(Unavailable{"unavailable"}));
    }
  });
}

TEST(DaemonKeychain, AFailedWriteIsLoggedWithTheServiceIdAndSwallowed) {
  auto log = std::make_shared<app::logger::RecordingLogger>();
  auto handle = app::logger::Companion::instance()->setGlobalDelegate(log);
  auto backend = std::make_shared<FakeBackend>();
  backend->failWith = "denied";
  DaemonKeychain keychain(backend);
  run([&]() -> Task<void> {
    const std::string service = "tokens", account = "a", value = "v";
    co_await keychain.write(service, account, value);
  });
  EXPECT_EQ(log->messages(app::logger::Level::ERROR), std::vector<std::string>{"Failed to write keychain secret for tokens"});
}

TEST(DaemonKeychain, ConcurrentWritesReachTheBackEndOneAfterTheOther) {
  auto backend = std::make_shared<FakeBackend>();
  DaemonKeychain keychain(backend);
  run([&]() -> Task<void> {
    co_await rt::CoroutineScope([&](rt::Scope scope) -> Task<void> {
      for (int i = 0; i < 16; ++i) {
        scope.Launch([&keychain, i]() -> Task<void> {
          const std::string service = "s", account = "a" + std::to_string(i), value = "v";
          co_await keychain.write(service, account, value);
        });
      }
      co_return;
    });
  });
  EXPECT_FALSE(backend->overlapped.load());
  EXPECT_EQ(backend->entries.size(), 16u);
}

TEST(DaemonKeychain, WithoutABackEndSecretsLiveInMemory) {
  auto log = std::make_shared<app::logger::RecordingLogger>();
  auto handle = app::logger::Companion::instance()->setGlobalDelegate(log);
  const auto keychain = KeychainFuncs::initKeychain(KeychainFuncs::SelectBackend());
  EXPECT_EQ(log->messages(app::logger::Level::ERROR), std::vector<std::string>{"Failed to initialize keychain"});
  run([&]() -> Task<void> {
    co_await keychain->write("s", "a", std::string("kept"));
    {
      const LookupResult got = co_await keychain->read("s", "a");
      EXPECT_EQ(got, LookupResult(Found{"kept"}));
    }
  });
}

TEST(DaemonKeychain, OnFirstUseTheBackEndIsChosenOnceByTheFirstCalls) {
  auto backend = std::make_shared<FakeBackend>();
  std::atomic<int> choices{0};
  const auto keychain = KeychainFuncs::initKeychainOnFirstUse([&](const std::filesystem::path&) {
    ++choices;
    return backend;
  });
  EXPECT_EQ(choices.load(), 0);
  run([&]() -> Task<void> {
    co_await rt::CoroutineScope([&](rt::Scope scope) -> Task<void> {
      for (int i = 0; i < 8; ++i) {
        scope.Launch([&keychain, i]() -> Task<void> { co_await keychain->write("s", "a" + std::to_string(i), "v"); });
      }
      co_return;
    });
    const LookupResult got = co_await keychain->read("s", "a7");
    EXPECT_EQ(got, LookupResult(Found{"v"}));
  });
  EXPECT_EQ(choices.load(), 1);
  EXPECT_EQ(backend->entries.size(), 8u);
}

TEST(DaemonKeychain, OnFirstUseAChoiceThatFailsLeavesTheSecretsInMemory) {
  auto log = std::make_shared<app::logger::RecordingLogger>();
  auto handle = app::logger::Companion::instance()->setGlobalDelegate(log);
  const auto keychain = KeychainFuncs::initKeychainOnFirstUse([](const std::filesystem::path&) -> app::keychain::KeychainBackendPtr {
    throw quill::util::IllegalStateException("no store");
  });
  EXPECT_TRUE(log->messages(app::logger::Level::ERROR).empty());
  run([&]() -> Task<void> {
    co_await keychain->write("s", "a", std::string("kept"));
    const LookupResult got = co_await keychain->read("s", "a");
    EXPECT_EQ(got, LookupResult(Found{"kept"}));
  });
  EXPECT_EQ(log->messages(app::logger::Level::ERROR), std::vector<std::string>{"Failed to initialize keychain"});
}

}  // namespace
}  // namespace app::daemon::keychain
