// The child process on Windows through its real calls: this test program is its own child (an
// environment variable picks the part it plays before the tests start), so that input, output, exit
// codes, termination and the job that takes the child's own children along are seen on one program
// whose behaviour is known.

#include "daemon/os/process/child_process.h"
#include "daemon/os/process/tests/windows/child_roles.h"
#include "daemon/os/platform/tests/windows/child_test_support.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "kernel/runtime/runtime.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace app::daemon::os::process {
namespace {

namespace rt = quill::runtime;
using app::daemon::testing::roleOnLoad;
using app::daemon::testing::startRole;
using app::daemon::testing::thisProgram;

std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  int n;
  while ((n = ::_read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::_close(fd);
  return text;
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::_read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

int32_t awaitExitOf(const std::shared_ptr<ChildProcess>& child) {
  return rt::RunBlocking([&]() -> rt::Task<int32_t> { co_return co_await child->awaitExit(); });
}

TEST(WindowsChildProcess, InputReachesTheChildAndBothPipesAndTheExitCodeComeBack) {
  ASSERT_TRUE(roleOnLoad);
  ProcessStart start;
  start.error = Redirect::pipe();
  const auto child = startRole("echo", start);
  EXPECT_GT(child->pid(), 0);
  const std::string text = "to the child\n";
  child->writeInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  child->closeInput();
  EXPECT_THROW(child->writeInput(std::span<const uint8_t>()), quill::util::IOException);
  EXPECT_EQ(readAll(child->takeOutput()), text);
  EXPECT_EQ(readAll(child->takeErrorOutput()), "to errors\n");
  EXPECT_EQ(child->takeOutput(), -1);
  EXPECT_EQ(awaitExitOf(child), 5);
  EXPECT_EQ(child->exitCode(), 5);
  EXPECT_FALSE(child->isAlive());
}

TEST(WindowsChildProcess, MergedErrorsAndAFileDescriptorAsOutput) {
  app::daemon::testing::TempDir temp("velmora-child-");
  const std::wstring file = (temp.path() / "capture.log").wstring();
  const int fd = ::_wopen(file.c_str(), _O_CREAT | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  ASSERT_GE(fd, 0);
  ProcessStart start;
  start.output = Redirect::file(fd);
  start.redirectErrorStream = true;
  const auto child = startRole("echo", start);
  child->closeInput();
  EXPECT_EQ(awaitExitOf(child), 5);
  ::_close(fd);
  EXPECT_EQ(app::daemon::testing::readWholeFile(temp.path() / "capture.log"), "to errors\n");
}

TEST(WindowsChildProcess, TheEnvironmentIsTheChildsWhole) {
  ProcessStart start;
  start.environment = app::daemon::testing::childEnvironmentWith("VELMORA_GIVEN", "given \"value\"");
  const auto child = startRole("environment", start);
  EXPECT_EQ(readAll(child->takeOutput()), "given \"value\"");
  EXPECT_EQ(awaitExitOf(child), 0);
  EXPECT_TRUE(ProcessStart::currentEnvironment().count("PATH") || ProcessStart::currentEnvironment().count("Path"));
}

TEST(WindowsChildProcess, OnlyTheStandardStreamsAreInherited) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const HANDLE stray = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(stray, nullptr);
  ProcessStart start;
  start.environment["VELMORA_HANDLE"] = std::to_string(reinterpret_cast<uintptr_t>(stray));
  const auto child = startRole("handle", start);
  const std::string seen = readAll(child->takeOutput());
  EXPECT_EQ(awaitExitOf(child), 0);
  CloseHandle(stray);
  EXPECT_EQ(seen, "absent");
}

TEST(WindowsChildProcess, BothWaysOfEndingEndItWithCodeOne) {
  for (const bool force : {false, true}) {
    const auto child = startRole("wait");
    EXPECT_TRUE(child->isAlive());
    EXPECT_EQ(child->waitFor(std::chrono::milliseconds(0)), std::nullopt);
    child->terminate(force);
    EXPECT_EQ(awaitExitOf(child), 1) << force;
    EXPECT_EQ(child->waitFor(std::chrono::milliseconds(0)), 1);
    child->terminate(force);  // ended already: nothing happens
  }
}

TEST(WindowsChildProcess, EndingTheChildEndsWhatItStarted) {
  const auto child = startRole("parent");
  const std::string id = readLine(child->takeOutput());
  ASSERT_FALSE(id.empty());
  const HANDLE grandchild = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, std::stoul(id));
  ASSERT_NE(grandchild, nullptr);
  child->terminate(false);
  EXPECT_EQ(awaitExitOf(child), 1);
  // The job ends both at once: a wait that times out means the grandchild escaped it.
  const DWORD waited = WaitForSingleObject(grandchild, 30000);
  DWORD code = 0;
  GetExitCodeProcess(grandchild, &code);
  if (waited != WAIT_OBJECT_0) TerminateProcess(grandchild, 9);
  CloseHandle(grandchild);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "the grandchild outlived its parent's job";
  EXPECT_EQ(code, 1u);
}

TEST(WindowsChildProcess, TheStartInstantIsTheCreationTime) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto child = startRole("wait");
  ASSERT_TRUE(child->startInstantMillis().has_value());
  EXPECT_EQ(processStartInstantMillis(child->pid()), child->startInstantMillis());
  EXPECT_GE(*child->startInstantMillis(), before - 1000);
  child->terminate(true);
  EXPECT_EQ(awaitExitOf(child), 1);
  EXPECT_EQ(processStartInstantMillis(4294967297), std::nullopt);
}

TEST(WindowsChildProcess, AProgramThatCannotBeFoundIsRaisedWithTheSystemsCode) {
  ProcessStart start;
  start.command = {"velmora-absent-program"};
  try {
    ChildProcess::start(start);
    ADD_FAILURE() << "started";
  } catch (const ProcessStartException& failure) {
    EXPECT_EQ(failure.error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(std::string(failure.what()).rfind("Cannot run program \"velmora-absent-program\": error=2, ", 0), 0u) << failure.what();
  }
  start.command = {};
  EXPECT_THROW(ChildProcess::start(start), quill::util::IllegalArgumentException);
}

}  // namespace
}  // namespace app::daemon::os::process
