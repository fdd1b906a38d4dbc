#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <set>
#include <thread>
#include <unordered_set>

#include "applib/logger/recording_logger.h"
#include "applib/network/available_port_finder.h"
#include "applib/network/port_range.h"
#include "applib/network/uds.h"
#include "applib/network/user_agent.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/scope.h"

namespace app::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(PortRangeTest, Validation) {
  struct Case {
    int32_t from, to;
    const char* message;  // nullptr: valid
  };
  const std::vector<Case> cases = {
      {0, 10, "Port range should be in range [1, 65535]"},
      {10, 70000, "Port range should be in range [1, 65535]"},
      {5, 4, "Lower bound of port range is bigger than upper bound"},
      {70000, 1, "Lower bound of port range is bigger than upper bound"},
      {7, 7, nullptr},
      {1, 65535, nullptr},
  };
  for (const auto& c : cases) {
    if (!c.message) {
      EXPECT_NO_THROW(PortRange(c.from, c.to));
      continue;
    }
    try {
      PortRange(c.from, c.to);
      ADD_FAILURE() << c.from << ".." << c.to;
    } catch (const IllegalArgumentException& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(c.message[0] == 'P', dynamic_cast<const PortOutOfRangeException*>(&e) != nullptr);
    }
  }
}

TEST(PortRangeTest, IterationEqualityHashAndText) {
  EXPECT_EQ(std::vector<int32_t>(PortRange(7, 7).begin(), PortRange(7, 7).end()), std::vector<int32_t>{7});
  PortRange range(3, 6);
  EXPECT_EQ(std::vector<int32_t>(range.begin(), range.end()), (std::vector<int32_t>{3, 4, 5, 6}));
  EXPECT_EQ(PortRange(1, 2), PortRange(1, 2));
  EXPECT_EQ(PortRange(1, 2).hashCode(), 33);
  EXPECT_EQ(PortRange(1, 2).toString(), "PortRange(1, 2)");
  int32_t count = 0;
  for (int32_t port : PortRange(1, 65535)) count += port > 0;
  EXPECT_EQ(count, 65535);
}

const std::optional<asio::ip::address> kLoopback = asio::ip::make_address("127.0.0.1");
using quill::runtime::RunBlocking;
using quill::runtime::Task;
using PortPtr = std::shared_ptr<AvailablePortFinder::Port>;

PortPtr reserve(std::optional<asio::ip::address> host, PortRange range) {
  return RunBlocking([&]() -> Task<PortPtr> { co_return co_await AvailablePortFinder::instance().getNextAvailable(host, range); });
}
void release(const PortPtr& port) {
  RunBlocking([&]() -> Task<void> { co_await port->release(); });
}

// A listening socket on an ephemeral loopback port, as another program would hold it.
struct Blocker {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(*kLoopback, 0)};
  int32_t port() const { return acceptor.local_endpoint().port(); }
};

TEST(AvailablePortFinderTest, SuccessiveReservationsAscendAndSkipHeldPorts) {
  Blocker blocker;
  const int32_t taken = blocker.port();
  if (taken > 65000) GTEST_SKIP() << "ephemeral port too close to the top";
  PortRange range(taken, taken + 30);
  auto first = reserve(kLoopback, range);
  auto second = reserve(kLoopback, range);
  EXPECT_GT(first->port(), taken);  // the bound port is skipped
  EXPECT_GT(second->port(), first->port());
  EXPECT_EQ(first->toString(), std::to_string(first->port()));
  release(first);
  release(second);
}

TEST(AvailablePortFinderTest, ExhaustedRangeFails) {
  Blocker blocker;
  try {
    reserve(kLoopback, PortRange(blocker.port(), blocker.port()));
    FAIL();
  } catch (const IllegalStateException& e) {
    EXPECT_STREQ(e.what(), "Cannot find free port");
    EXPECT_EQ(e.cause(), nullptr);
  }
  try {
    AvailablePortFinder::probePort(kLoopback, blocker.port());
    FAIL();
  } catch (const IllegalStateException& e) {
    EXPECT_NE(quill::util::FindCause<boost::system::system_error>(e.cause()), nullptr);
  }
}

TEST(AvailablePortFinderTest, ReleaseIsIdempotentAndNeverFreesANewerReservation) {
  Blocker probe;
  const int32_t port = probe.port();
  probe.acceptor.close();
  PortRange single(port, port);
  auto old = reserve(kLoopback, single);
  EXPECT_THROW(reserve(kLoopback, single), IllegalStateException);  // held by this process
  release(old);
  release(old);
  auto renewed = reserve(kLoopback, single);
  EXPECT_EQ(renewed->port(), port);
  release(old);  // stale handle: the new reservation stays
  EXPECT_THROW(reserve(kLoopback, single), IllegalStateException);
  release(renewed);
}

TEST(AvailablePortFinderTest, ConcurrentReservationsAreDistinct) {
  auto& finder = AvailablePortFinder::instance();
  const size_t before = finder.reservedCount();
  PortRange range(42000, 42999);
  // 80 tasks on the worker pool, plus a thread of its own, all reserving at once.
  std::mutex mutex;
  std::vector<PortPtr> ports;
  std::thread outsider([&] {
    for (int i = 0; i < 10; ++i) {
      auto port = reserve(std::nullopt, range);
      std::lock_guard lock(mutex);
      ports.push_back(std::move(port));
    }
  });
  RunBlocking(
      [&](quill::runtime::Scope scope) -> Task<void> {
        for (int t = 0; t < 70; ++t) {
          scope.Launch([&]() -> Task<void> {
            auto port = co_await finder.getNextAvailable(std::nullopt, range);
            std::lock_guard lock(mutex);
            ports.push_back(std::move(port));
          });
        }
        co_return;
      },
      quill::runtime::Context(std::shared_ptr<quill::runtime::ContextElement>(quill::runtime::dispatchers::Default())));
  outsider.join();
  std::set<int32_t> numbers;
  for (const auto& port : ports) numbers.insert(port->port());
  EXPECT_EQ(numbers.size(), 80u);
  EXPECT_EQ(finder.reservedCount(), before + 80);
  RunBlocking(
      [&](quill::runtime::Scope scope) -> Task<void> {
        for (const auto& port : ports) scope.Launch([port]() -> Task<void> { co_await port->release(); });
        co_return;
      },
      quill::runtime::Context(std::shared_ptr<quill::runtime::ContextElement>(quill::runtime::dispatchers::Default())));
  EXPECT_EQ(finder.reservedCount(), before);
}

TEST(UdsTest, PathLimitsPerOs) {
  EXPECT_EQ(UnixDomainSocketsUtil::getMaxUdsPathLength(os::Os::Windows), 108);
  EXPECT_EQ(UnixDomainSocketsUtil::getMaxUdsPathLength(os::Os::Linux), 108);
  EXPECT_EQ(UnixDomainSocketsUtil::getMaxUdsPathLength(os::Os::Mac), 104);
  auto pathOf = [](size_t bytes) { return fs::path("/" + std::string(bytes - 1, 'a')); };
  EXPECT_TRUE(UnixDomainSocketsUtil::isValidUdsPath(pathOf(106), os::Os::Windows));
  EXPECT_FALSE(UnixDomainSocketsUtil::isValidUdsPath(pathOf(107), os::Os::Windows));
  EXPECT_TRUE(UnixDomainSocketsUtil::isValidUdsPath(pathOf(102), os::Os::Mac));
  EXPECT_FALSE(UnixDomainSocketsUtil::isValidUdsPath(pathOf(103), os::Os::Mac));
  // A two-byte character: 105 characters, 106 bytes.
  EXPECT_TRUE(UnixDomainSocketsUtil::isValidUdsPath(fs::path("/" + std::string(103, 'a') + "\xc3\xa9"), os::Os::Linux));
  EXPECT_FALSE(UnixDomainSocketsUtil::isValidUdsPath(fs::path("/" + std::string(104, 'a') + "\xc3\xa9"), os::Os::Linux));
  // A relative path is judged by its absolute form.
  const auto cwd = fs::current_path().string().size() + 1;
  EXPECT_TRUE(UnixDomainSocketsUtil::isValidUdsPath(fs::path(std::string(106 - cwd, 'r')), os::Os::Linux));
  EXPECT_FALSE(UnixDomainSocketsUtil::isValidUdsPath(fs::path(std::string(107 - cwd, 'r')), os::Os::Linux));
}

using logger::RecordingLogger;

TEST(UdsTest, SafeSetPermissions) {
  char pattern[] = "/tmp/applib-uds-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "sock") << "";
  ::chmod((dir / "sock").c_str(), 0666);
  auto log = std::make_shared<RecordingLogger>();
  auto setPermissions = [&](const fs::path& path, os::Os os) {
    RunBlocking([&]() -> Task<void> { co_await UnixDomainSocketsUtil::safeSetPermissions(path, os, log); });
  };
  setPermissions(dir / "sock", os::Os::Linux);
  EXPECT_EQ(fs::status(dir / "sock").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(log->records.empty());

  setPermissions(dir / "missing", os::Os::Linux);
  ASSERT_EQ(log->records.size(), 1u);
  EXPECT_EQ(log->records[0].level, logger::Level::ERROR);
  EXPECT_EQ(log->records[0].message, "Unable to set the permissions of '" + (dir / "missing").string() + "':");
  EXPECT_TRUE(log->records[0].cause);

  setPermissions(dir / "sock", os::Os::Windows);
  ASSERT_EQ(log->records.size(), 2u);
  EXPECT_EQ(log->records[1].level, logger::Level::DEBUG);
  EXPECT_EQ(log->records[1].message, "POSIX permissions are not supported");
  fs::remove_all(dir);
}

TEST(UserAgentTest, MonikerThenSystemInParentheses) {
  EXPECT_EQ(http::userAgentString("Velmora Daemon / 1.2.3", os::Os::Windows, os::CpuArch::X86_64),
            "Velmora Daemon / 1.2.3 (Windows; x64)");
  EXPECT_EQ(http::userAgentString("", os::Os::Mac, os::CpuArch::ARM64), " (macOS; arm64)");
  EXPECT_THAT(http::userAgentString("m"), HasSubstr("(Linux; "));
}

}  // namespace
}  // namespace app::network
