// The parent watch's Windows probe on real processes: a running process, an exited child, an id
// whose creation time has changed; and a watch installed on an exited parent.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "ombrix/entry/lifecycle/parent_watch.h"

namespace {

using namespace ombrix::lifecycle;

// A child that has exited with code 3; its handle is held, so its id is not reused meanwhile.
struct ExitedChild {
  PROCESS_INFORMATION info{};
  bool started = false;
  ExitedChild() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    std::wstring command = L"cmd.exe /c exit 3";
    started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &info);
    if (started) ::WaitForSingleObject(info.hProcess, INFINITE);
  }
  ~ExitedChild() {
    if (!started) return;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
  }
};

struct Clients final : WatchedClients {
  std::uint64_t clients() const override { return 0; }
  void set_stop_when_no_clients(bool stop) override { stop_when_no_clients = stop; }
  bool keep_running_without_clients() const override { return true; }
  bool stop_when_no_clients = false;
};

TEST(ParentWatchWindows, ARunningProcessIsAliveWhileItsCreationTimeIsTheSame) {
  const auto self = static_cast<uint32_t>(::GetCurrentProcessId());
  const auto created = ProcessCreationTime(self);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(ProcessAlive(self, created));
  EXPECT_TRUE(ProcessAlive(self, std::nullopt));
  // Another creation time: the id names another process now.
  EXPECT_FALSE(ProcessAlive(self, *created + 1));
}

TEST(ParentWatchWindows, AnExitedProcessIsGone) {
  ExitedChild child;
  ASSERT_TRUE(child.started) << ::GetLastError();
  const auto pid = static_cast<uint32_t>(child.info.dwProcessId);
  EXPECT_FALSE(ProcessAlive(pid, ProcessCreationTime(pid)));
  EXPECT_FALSE(ProcessAlive(pid, std::nullopt));
}

TEST(ParentWatchWindows, AWatchOnAnExitedParentShutsDownAtOnce) {
  ExitedChild child;
  ASSERT_TRUE(child.started) << ::GetLastError();
  boost::asio::io_context io;
  auto signal = ombrix::transport::ShutdownSignal::Create();
  auto clients = std::make_shared<Clients>();
  ParentWatchSet(static_cast<uint32_t>(child.info.dwProcessId), signal, clients, io.get_executor());
  EXPECT_TRUE(clients->stop_when_no_clients);
  EXPECT_FALSE(signal.IsRunning());
}

}  // namespace
