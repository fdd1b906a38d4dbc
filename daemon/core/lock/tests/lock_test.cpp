// The abstract-socket lock: one holder at a time, freed on close and when its process ends.

#include "daemon/core/lock/lock.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

namespace app::daemon::lock {
namespace {

std::string uniqueName(const char* what) { return std::string("velmorad-test-") + what + "-" + std::to_string(::getpid()); }

TEST(DaemonLock, OneHolderAtATimeAndCloseReleases) {
  const auto name = uniqueName("one");
  auto first = DaemonLock::tryLock(name);
  ASSERT_TRUE(first);
  EXPECT_FALSE(DaemonLock::tryLock(name));
  first->close();
  EXPECT_TRUE(DaemonLock::tryLock(name));
}

TEST(DaemonLock, AProcessThatEndsWithoutClosingFreesItsLock) {
  const auto name = uniqueName("orphan");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto held = DaemonLock::tryLock(name);
    char ok = held ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  EXPECT_FALSE(DaemonLock::tryLock(name));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(DaemonLock::tryLock(name));
}

TEST(DaemonLock, AddressLayoutAndLengthLimit) {
  const auto address = DaemonLock::socketAddress("ab");
  EXPECT_EQ(address, (std::vector<unsigned char>{0x01, 0x00, 0x00, 'a', 'b'}));
  EXPECT_NO_THROW(DaemonLock::socketAddress(std::string(106, 'n')));
  EXPECT_THROW(DaemonLock::socketAddress(std::string(107, 'n')), quill::util::IllegalArgumentException);
}

TEST(DaemonLock, NamesCarryTwoHashesAndDiffer) {
  const std::regex twoHashes("velmorad-(installation-)?[0-9a-f]{32}-[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(DaemonLock::lockName(), twoHashes)) << DaemonLock::lockName();
  EXPECT_TRUE(std::regex_match(DaemonLock::installationLockName(), twoHashes));
  EXPECT_EQ(DaemonLock::installationLockName().rfind("velmorad-installation-", 0), 0u);
  auto instance = DaemonLock::tryLock();
  auto installation = DaemonLock::tryLockInstallation();
  EXPECT_TRUE(instance);
  EXPECT_TRUE(installation);
}

}  // namespace
}  // namespace app::daemon::lock
