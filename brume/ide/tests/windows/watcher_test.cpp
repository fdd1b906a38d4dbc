// The Windows directory watcher on the real system: changes under a watched directory, a path that
// appears below a watched ancestor, a process end and a socket end, each told to the owner's sink.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "brume/ide/core/watcher.h"
#include "brume/ide/tests/windows/loopback_pair.h"
#include "brume/ide/tests/windows/windows_test_support.h"

namespace brume::core {
namespace {

using windows_tests::LoopbackPair;
using windows_tests::system_program;
using windows_tests::utf8;
using windows_tests::WaitingChild;
using windows_tests::widen;

// Counts notifications; waits for the next one.
class CountingSink : public WatchSink {
 public:
  void notify() override {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // Waits until more than `seen` notifications came; gives the count.
  int wait_past(int seen) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ > seen; });
    return count_;
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t base[MAX_PATH];
    DWORD length = GetTempPathW(MAX_PATH, base);
    static int counter = 0;
    root_ = utf8(std::wstring(base, length)) + "brume-watch-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++counter);
    ASSERT_TRUE(CreateDirectoryW(widen(root_).c_str(), nullptr));
    auto started = Watcher::start();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Watcher>>(started));
    watcher_ = std::move(std::get<std::unique_ptr<Watcher>>(started));
  }
  void TearDown() override {
    watcher_.reset();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      DeleteFileW(widen(*it).c_str());
      RemoveDirectoryW(widen(*it).c_str());
    }
    RemoveDirectoryW(widen(root_).c_str());
  }
  std::string path(const std::string& name) {
    made_.push_back(root_ + "\\" + name);
    return made_.back();
  }
  std::shared_ptr<CountingSink> watch(const std::string& target, bool file_mode) {
    auto id = watcher_->watch_directory(target, file_mode);
    EXPECT_TRUE(std::holds_alternative<uint64_t>(id)) << std::get<IoError>(id).text;
    auto sink = std::make_shared<CountingSink>();
    if (auto* number = std::get_if<uint64_t>(&id)) watcher_->register_sink(*number, sink);
    return sink;
  }
  static void write_file(const std::string& file) {
    HANDLE handle = CreateFileW(widen(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(handle, "x", 1, &written, nullptr);
    CloseHandle(handle);
  }

  std::string root_;
  std::vector<std::string> made_;
  std::unique_ptr<Watcher> watcher_;
};

TEST_F(WatcherTest, CreateRenameAndDeleteUnderTheDirectoryAreTold) {
  auto sink = watch(root_, false);
  const std::string first = path("first.txt"), second = path("second.txt");
  write_file(first);
  int seen = sink->wait_past(0);
  ASSERT_GE(seen, 1) << "no notification of a create";
  ASSERT_TRUE(MoveFileW(widen(first).c_str(), widen(second).c_str()));
  seen = sink->wait_past(seen);
  ASSERT_GE(seen, 2) << "no notification of a rename";
  ASSERT_TRUE(DeleteFileW(widen(second).c_str()));
  EXPECT_GE(sink->wait_past(seen), 3) << "no notification of a delete";
}

TEST_F(WatcherTest, MissingTargetIsWatchedThroughItsAncestorUntilItAppears) {
  const std::string middle = path("a"), target = path("a\\b");
  auto sink = watch(target, false);
  ASSERT_TRUE(CreateDirectoryW(widen(middle).c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(widen(target).c_str(), nullptr));
  int seen = sink->wait_past(0);
  ASSERT_GE(seen, 1) << "the target's appearance was not told";
  // Now the target itself is watched: a file in it is a change.
  write_file(path("a\\b\\inside.txt"));
  EXPECT_GT(sink->wait_past(seen), seen) << "a change inside the new target was not told";
}

TEST_F(WatcherTest, FileModeTellsTheFileNotItsNeighbours) {
  const std::string file = path("settings.json");
  auto sink = watch(file, true);
  auto neighbour_sink = watch(root_, false);
  write_file(path("other.txt"));
  ASSERT_GE(neighbour_sink->wait_past(0), 1);
  write_file(file);
  ASSERT_GE(sink->wait_past(0), 1);
  // The neighbour's change came before the file's, so a notification for it would have come first.
  EXPECT_EQ(sink->count(), 1);
}

TEST_F(WatcherTest, RefusedPathsFailBeforeAnyWatch) {
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {"relative\\dir", "a watched path is absolute and has no `..`: relative\\dir"},
      {root_ + "\\..\\x", "a watched path is absolute and has no `..`: " + root_ + "\\..\\x"},
      {root_ + "\\abcdefghijk2.LOCK", "the watcher never opens a lock file: " + root_ + "\\abcdefghijk2.LOCK"},
  };
  for (const auto& c : cases) {
    auto result = watcher_->watch_directory(c.path, true);
    ASSERT_TRUE(std::holds_alternative<IoError>(result)) << c.path;
    EXPECT_EQ(std::get<IoError>(result).kind, IoKind::InvalidInput);
    EXPECT_EQ(std::get<IoError>(result).text, c.message);
  }
}

TEST_F(WatcherTest, ProcessEndIsTold) {
  WaitingChild child(system_program(L"cmd.exe"), L"/q /k");
  ASSERT_NE(child.pid(), 0u);
  auto id = watcher_->watch_process(int(child.pid()));
  ASSERT_TRUE(std::holds_alternative<uint64_t>(id));
  auto sink = std::make_shared<CountingSink>();
  watcher_->register_sink(std::get<uint64_t>(id), sink);
  EXPECT_EQ(sink->count(), 0);
  child.release();  // cmd reads the end of its input and leaves
  EXPECT_EQ(sink->wait_past(0), 1);
  WaitForSingleObject(child.process(), INFINITE);
  EXPECT_TRUE(std::holds_alternative<IoError>(watcher_->watch_process(0)));
}

TEST_F(WatcherTest, AStoppedSocketWatchClosesItsSocket) {
  LoopbackPair pair;  // what a socket-end watch takes needs no AF_UNIX
  auto id = watcher_->watch_connection(int(pair.accepted));
  ASSERT_TRUE(std::holds_alternative<uint64_t>(id));
  auto sink = std::make_shared<CountingSink>();
  watcher_->register_sink(std::get<uint64_t>(id), sink);
  EXPECT_FALSE(watcher_->unwatch_sink(std::get<uint64_t>(id)));
  // The watch's thread closes its socket: the peer reads the end of the stream.
  char byte;
  EXPECT_EQ(recv(pair.client, &byte, 1, 0), 0);
}

TEST_F(WatcherTest, SocketEndIsToldOnce) {
  LoopbackPair pair;
  ASSERT_NE(pair.accepted, INVALID_SOCKET);
  auto id = watcher_->watch_connection(int(pair.accepted));
  ASSERT_TRUE(std::holds_alternative<uint64_t>(id));
  auto sink = std::make_shared<CountingSink>();
  watcher_->register_sink(std::get<uint64_t>(id), sink);
  ASSERT_EQ(send(pair.client, "ignored", 7, 0), 7);  // read and dropped
  pair.close_client();
  EXPECT_EQ(sink->wait_past(0), 1);
  watcher_.reset();  // ends the thread: no second notification can follow
  EXPECT_EQ(sink->count(), 1);
}

}  // namespace
}  // namespace brume::core
