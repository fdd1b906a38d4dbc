// Process information read from /proc, the pid range that may reach kill(), and the UTF-8 repair of
// texts taken from the system.

#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ombrix/service/processes/inspection.h"

namespace {

using namespace ombrix::service::processes;

TEST(Inspection, OwnProcessAndItsArguments) {
  auto own = ReadProcess(::getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->pid, ::getpid());
  EXPECT_EQ(own->parent_pid, ::getppid());
  // The program as the system found it, against the name it was started by.
  EXPECT_TRUE(own->executable->ends_with(std::string("/") + program_invocation_short_name)) << *own->executable;
  EXPECT_EQ(own->user, getpwuid(::getuid())->pw_name);
  EXPECT_TRUE(own->start_epoch_ms.has_value());
  auto arguments = ReadProcessArguments(::getpid());
  ASSERT_TRUE(arguments.has_value());
  auto all = ReadAllProcesses();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& s) { return s.pid == ::getpid(); }), 1);
}

TEST(Inspection, AZombieIsFoundAndAKernelThreadHasNoArguments) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  siginfo_t info;
  ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(ReadProcess(child).has_value());
  auto arguments = ReadProcessArguments(child);
  ASSERT_TRUE(arguments.has_value());
  EXPECT_TRUE(arguments->empty());
  EXPECT_TRUE(SignalProcessById(child, 0));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(ReadProcess(child).has_value());
  EXPECT_FALSE(ReadProcessArguments(child).has_value());
  // kthreadd: no command line, listed by name.
  if (auto kthread = ReadProcess(2); kthread && kthread->executable == "kthreadd") {
    EXPECT_EQ(ReadProcessArguments(2), std::vector<std::string>{});
  }
}

TEST(Inspection, OnlyPositiveThirtyOneBitPidsAreSignallable) {
  struct Case {
    std::int64_t pid;
    bool allowed;
  } cases[] = {{0, false},           {-1, false},          {-2147483648LL, false}, {1, true},
               {2147483647, true},   {2147483648, false},  {4294967295, false},    {4294967296, false}};
  for (const auto& c : cases) EXPECT_EQ(SignallablePid(c.pid).has_value(), c.allowed) << c.pid;
  for (std::int64_t refused : {0LL, -1LL, 4294967295LL}) {
    EXPECT_FALSE(SignalProcessById(refused, 0)) << refused;
    EXPECT_FALSE(ReadProcess(refused).has_value());
  }
}

TEST(Inspection, InvalidUtf8IsReplaced) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {{"plain", "plain"},
               {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
               {"\xC3\xA9", "\xC3\xA9"},
               {"\xE2\x82", "\xEF\xBF\xBD"},
               {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
               {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"}};
  for (const auto& c : cases) EXPECT_EQ(LossyUtf8(c.bytes), c.text);
}

}  // namespace
