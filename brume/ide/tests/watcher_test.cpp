// The directory watcher on real directories and processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "brume/ide/core/watcher.h"

namespace fs = std::filesystem;

namespace brume::core {
namespace {

// Counts notifications; a test waits for the count it expects.
struct CountingSink : WatchSink {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  std::function<void()> on_notify;
  void notify() override {
    if (on_notify) on_notify();
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return count >= n; });
  }
};

struct WatcherTest : ::testing::Test {
  fs::path dir;
  std::unique_ptr<Watcher> watcher;
  void SetUp() override {
    char templ[] = "/tmp/brume-watch-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    auto started = Watcher::start();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Watcher>>(started));
    watcher = std::move(std::get<std::unique_ptr<Watcher>>(started));
  }
  void TearDown() override {
    watcher.reset();
    fs::remove_all(dir);
  }
  uint64_t watch(const fs::path& p, bool file_mode, const std::shared_ptr<CountingSink>& sink) {
    auto r = watcher->watch_directory(p.string(), file_mode);
    EXPECT_TRUE(std::holds_alternative<uint64_t>(r)) << std::get<IoError>(r).text;
    const uint64_t id = std::get<uint64_t>(r);
    if (watcher->register_sink(id, sink)) sink->notify();
    return id;
  }
};

std::string error_of(const WatchResult& r) {
  return std::holds_alternative<IoError>(r) ? std::get<IoError>(r).text : "ok";
}

// A child process that lives until the test lets it go.
class WaitingChild {
 public:
  WaitingChild() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[1]);
      char c;
      [[maybe_unused]] auto r = ::read(pipe_fds[0], &c, 1);
      ::_exit(0);
    }
    ::close(pipe_fds[0]);
    release_fd_ = pipe_fds[1];
  }
  ~WaitingChild() {
    release();
    reap();
  }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;

  pid_t pid() const { return pid_; }
  // The child ends.
  void release() {
    if (release_fd_ >= 0) ::close(release_fd_);
    release_fd_ = -1;
  }
  void reap() {
    if (!reaped_ && pid_ > 0) ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool reaped_ = false;
};

TEST_F(WatcherTest, RefusesRelativeDotDotAndLockPaths) {
  EXPECT_EQ(error_of(watcher->watch_directory("rel/x", false)), "a watched path is absolute and has no `..`: rel/x");
  EXPECT_EQ(error_of(watcher->watch_directory("/a/../b", false)), "a watched path is absolute and has no `..`: /a/../b");
  EXPECT_EQ(error_of(watcher->watch_directory("/a/s.LOCK", true)), "the watcher never opens a lock file: /a/s.LOCK");
  EXPECT_EQ(error_of(watcher->watch_directory("/a/.lock", true)), "the watcher never opens a lock file: /a/.lock");
}

TEST_F(WatcherTest, FollowsAMissingTargetDownAsItsDirectoriesAppear) {
  auto sink = std::make_shared<CountingSink>();
  watch(dir / "a" / "b" / "c", false, sink);
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "a" / "b");
  fs::create_directory(dir / "a" / "b" / "c");
  sink->wait_for(1);  // the target exists now
  std::ofstream(dir / "a" / "b" / "c" / "inside") << "x";
  sink->wait_for(2);  // changes inside the target itself
  fs::remove_all(dir / "a" / "b" / "c");
  sink->wait_for(3);  // the watch moves up again
  fs::create_directory(dir / "a" / "b" / "c");
  sink->wait_for(4);
}

TEST_F(WatcherTest, AFileIsWatchedThroughItsParent) {
  auto sink = std::make_shared<CountingSink>();
  auto other = std::make_shared<CountingSink>();
  watch(dir / "acp.json", true, sink);
  std::ofstream(dir / "unrelated") << "x";
  std::ofstream(dir / "acp.json") << "{}";
  sink->wait_for(1);
  fs::rename(dir / "acp.json", dir / "moved.json");
  sink->wait_for(2);
  // A second watch of the same directory shares its descriptor; removing one keeps the other.
  const uint64_t second = watch(dir / "moved.json", true, other);
  EXPECT_EQ(watcher->unwatch_sink(second), std::nullopt);
  std::ofstream(dir / "acp.json") << "{}";
  sink->wait_for(3);
}

TEST_F(WatcherTest, ProcessWatchesAreOneShot) {
  auto sink = std::make_shared<CountingSink>();
  WaitingChild child;
  auto r = watcher->watch_process(child.pid());
  ASSERT_TRUE(std::holds_alternative<uint64_t>(r));
  watcher->register_sink(std::get<uint64_t>(r), sink);
  child.release();
  sink->wait_for(1);
  child.reap();
  // A process that has ended already is reported at once (before its sink came: pending).
  auto gone = watcher->watch_process(child.pid());
  ASSERT_TRUE(std::holds_alternative<uint64_t>(gone));
  auto late = std::make_shared<CountingSink>();
  // The notification may arrive before the sink: then registering says so.
  const uint64_t id = std::get<uint64_t>(gone);
  if (watcher->register_sink(id, late)) late->notify();
  late->wait_for(1);
}

TEST_F(WatcherTest, AConnectionWatchDropsDataAndReportsThePeersCloseOnce) {
  EXPECT_EQ(error_of(watcher->watch_process(0)), "the watcher takes no process 0");
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto r = watcher->watch_connection(pair[0]);
  ASSERT_TRUE(std::holds_alternative<uint64_t>(r));
  auto sink = std::make_shared<CountingSink>();
  if (watcher->register_sink(std::get<uint64_t>(r), sink)) sink->notify();
  const std::string noise(1 << 20, 'x');  // more than the socket holds: the watcher must read it away
  for (size_t sent = 0; sent < noise.size();) {
    const ssize_t n = ::send(pair[1], noise.data() + sent, noise.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  EXPECT_EQ(sink->count, 0) << "data is no end";
  ::close(pair[1]);
  sink->wait_for(1);
  // The end is told once: a later report of any watch comes alone.
  auto other = std::make_shared<CountingSink>();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  auto p = watcher->watch_process(child);
  ASSERT_TRUE(std::holds_alternative<uint64_t>(p));
  if (watcher->register_sink(std::get<uint64_t>(p), other)) other->notify();
  other->wait_for(1);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(sink->count, 1);
}

TEST_F(WatcherTest, RemovingAConnectionWatchClosesTheSocket) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto r = watcher->watch_connection(pair[0]);
  ASSERT_TRUE(std::holds_alternative<uint64_t>(r));
  EXPECT_EQ(watcher->unwatch_sink(std::get<uint64_t>(r)), std::nullopt);
  char byte;
  EXPECT_EQ(::recv(pair[1], &byte, 1, 0), 0) << "the watcher held the only other end";
  ::close(pair[1]);
}

TEST_F(WatcherTest, ASinkThatCallsTheWatcherGetsTheDeadlockError) {
  auto sink = std::make_shared<CountingSink>();
  std::promise<std::string> inner;
  bool once = true;
  sink->on_notify = [&] {
    if (!once) return;
    once = false;
    inner.set_value(error_of(watcher->watch_directory(dir.string(), false)) + " / " +
                    watcher->unwatch_sink(1).value_or(IoError{}).text);
  };
  watch(dir, false, sink);
  std::ofstream(dir / "f") << "x";
  EXPECT_EQ(inner.get_future().get(),
            "the sink of a watcher must not call the watcher / the sink of a watcher must not call the watcher");
}

// Events beyond the kernel's queue are lost: every sink is told at once.
TEST_F(WatcherTest, LostEventsNotifyEverySink) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 16384;
  limit_file >> limit;
  if (limit > 100000) GTEST_SKIP() << "the inotify queue holds " << limit << " events";
  auto blocker = std::make_shared<CountingSink>();
  auto bystander = std::make_shared<CountingSink>();
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  blocker->on_notify = [&, released] {
    if (!first) return;
    first = false;
    entered.set_value();
    released.wait();  // holds the watcher thread while the queue overflows
  };
  fs::create_directory(dir / "busy");
  fs::create_directory(dir / "quiet");
  watch(dir / "busy", false, blocker);
  watch(dir / "quiet", false, bystander);
  std::ofstream(dir / "busy" / "start") << "x";
  entered.get_future().wait();
  for (int i = 0; i < limit + 100; ++i) ::close(::creat((dir / "busy" / std::to_string(i)).c_str(), 0600));
  release.set_value();
  bystander->wait_for(1);
}

TEST_F(WatcherTest, ASinkMayLetTheLastOwnerOfTheWatcherGo) {
  // The sink destroys the watcher on the watcher thread: the thread must end on what it still holds.
  struct ReleasingSink : WatchSink {
    std::unique_ptr<Watcher>* owner;
    std::promise<pid_t> thread;
    explicit ReleasingSink(std::unique_ptr<Watcher>* o) : owner(o) {}
    void notify() override {
      owner->reset();
      thread.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    }
  };
  auto sink = std::make_shared<ReleasingSink>(&watcher);
  WaitingChild child;
  auto r = watcher->watch_process(child.pid());
  ASSERT_TRUE(std::holds_alternative<uint64_t>(r));
  EXPECT_FALSE(watcher->register_sink(std::get<uint64_t>(r), sink));
  child.release();  // the sink is told on the watcher thread
  const pid_t thread = sink->thread.get_future().get();
  EXPECT_EQ(watcher, nullptr);
  // The thread ends by itself; the sanitizer sees what it touches until then.
  const fs::path task = "/proc/self/task/" + std::to_string(thread);
  while (fs::exists(task)) std::this_thread::yield();
}

}  // namespace
}  // namespace brume::core
