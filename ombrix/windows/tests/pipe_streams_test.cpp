// The asynchronous pipe ends over real pipes: the stand-in's handles are the descriptors of Linux
// pipes and its calls are blocking read and write, as ReadFile and WriteFile are on an anonymous
// pipe. A read that waits holds a thread of the blocking pool, never a worker.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>
#include <utility>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/windows/pipe_streams.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix::windows;
using ombrix::lifecycle::AgentRuntime;
using namespace std::chrono_literals;

constexpr auto kPatience = 30s;  // only a limit for a broken build

HandleCloser::Handle HandleOf(int fd) { return reinterpret_cast<HandleCloser::Handle>(static_cast<std::intptr_t>(fd)); }
int FdOf(HandleCloser::Handle handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }

class DescriptorPipes final : public PipeCalls {
 public:
  // Waits until a read has begun.
  bool AwaitRead() {
    std::unique_lock lock(mutex_);
    return began_.wait_for(lock, kPatience, [&] { return reads_ > 0; });
  }
  std::variant<std::size_t, WindowsFailure> Read(Handle pipe, std::span<std::uint8_t> buffer) override {
    {
      std::lock_guard lock(mutex_);
      ++reads_;
      began_.notify_all();
    }
    for (;;) {
      const ssize_t n = ::read(FdOf(pipe), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return WindowsFailure::System(6);
    }
  }
  std::variant<std::size_t, WindowsFailure> Write(Handle pipe, std::span<const std::uint8_t> data) override {
    for (;;) {
      const ssize_t n = ::write(FdOf(pipe), data.data(), data.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EPIPE) return WindowsFailure::System(232);  // the reading end is closed
      if (errno != EINTR) return WindowsFailure::System(6);
    }
  }
  // Waits until `fd` has been closed through the stand-in.
  bool AwaitClosed(int fd) {
    std::unique_lock lock(mutex_);
    return began_.wait_for(lock, kPatience, [&] { return closed_.contains(fd); });
  }
  std::optional<WindowsFailure> Close(Handle handle) override {
    std::lock_guard lock(mutex_);
    closed_.insert(FdOf(handle));
    began_.notify_all();
    if (::close(FdOf(handle)) != 0) return WindowsFailure::System(6);
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::condition_variable began_;
  int reads_ = 0;
  std::set<int> closed_;
};

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Hands an end over to a stream, which closes it.
  int Take(int end) { return std::exchange(fds[end], -1); }
  void Close(int end) { ::close(Take(end)); }
  int fds[2] = {-1, -1};
};

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(PipeStreams, ReadsWhatTheChildWritesThenTheEndWithoutHoldingAWorker) {
  AgentRuntime runtime(1);  // one worker: a read that held it would stop the second task below
  auto calls = std::make_shared<DescriptorPipes>();
  Pipe pipe;
  auto reader = std::make_shared<PipeReader>(calls, HandleOf(pipe.Take(0)));
  auto reading = asio::co_spawn(runtime.workers(), [](std::shared_ptr<PipeReader> reader) -> asio::awaitable<std::string> {
    std::string got;
    std::uint8_t buffer[4];
    for (;;) {
      auto read = co_await reader->ReadSome(buffer);
      if (std::holds_alternative<WindowsFailure>(read) || std::get<std::size_t>(read) == 0) break;
      got.append(reinterpret_cast<char*>(buffer), std::get<std::size_t>(read));
    }
    co_return got;
  }(reader), asio::use_future);
  // While the read waits, the worker serves another task.
  auto other = asio::co_spawn(runtime.workers(), []() -> asio::awaitable<int> { co_return 7; }(), asio::use_future);
  ASSERT_EQ(other.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(other.get(), 7);
  ASSERT_EQ(::write(pipe.fds[1], "from the child", 14), 14);
  pipe.Close(1);  // the child's end closes: the reader sees the end
  ASSERT_EQ(reading.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(reading.get(), "from the child");
}

TEST(PipeStreams, WritesEverythingAndReportsAClosedReadingEnd) {
  std::signal(SIGPIPE, SIG_IGN);
  AgentRuntime runtime(2);
  auto calls = std::make_shared<DescriptorPipes>();
  {
    Pipe pipe;
    const int write_end = pipe.Take(1);
    auto writer = std::make_shared<PipeWriter>(calls, HandleOf(write_end));
    const std::string data(1 << 20, 'z');  // far above a pipe's buffer: many partial writes
    auto writing = asio::co_spawn(runtime.workers(), writer->WriteAll(Bytes(data)), asio::use_future);
    std::string got;
    char buffer[65536];
    while (got.size() < data.size()) {
      const ssize_t n = ::read(pipe.fds[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(writing.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(writing.get(), std::nullopt);
    EXPECT_EQ(got, data);
    writer.reset();  // the last write's call may let go of the handle a moment after the answer
    EXPECT_TRUE(calls->AwaitClosed(write_end));
  }
  {
    Pipe pipe;
    auto writer = std::make_shared<PipeWriter>(calls, HandleOf(pipe.Take(1)));
    pipe.Close(0);  // the child has gone
    const std::string data = "lost";
    auto writing = asio::co_spawn(runtime.workers(), writer->WriteAll(Bytes(data)), asio::use_future);
    ASSERT_EQ(writing.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(writing.get(), WindowsFailure::System(232));
  }
}

TEST(PipeStreams, AReaderThatGoesDuringAReadClosesItsHandleOnceTheReadEnds) {
  AgentRuntime runtime(2);
  auto calls = std::make_shared<DescriptorPipes>();
  Pipe pipe;
  const int read_end = pipe.Take(0);
  auto reader = std::make_shared<PipeReader>(calls, HandleOf(read_end));
  std::uint8_t buffer[8];
  auto reading = asio::co_spawn(runtime.workers(), reader->ReadSome(buffer), asio::use_future);
  ASSERT_TRUE(calls->AwaitRead());
  reader.reset();  // the pending read keeps the handle
  EXPECT_TRUE(IsOpen(read_end));
  ASSERT_EQ(::write(pipe.fds[1], "x", 1), 1);
  ASSERT_EQ(reading.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(std::get<std::size_t>(reading.get()), 1u);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_TRUE(calls->AwaitClosed(read_end));
}

}  // namespace
