#pragma once
#ifdef _WIN32
#include "ombrix/service/spawning/windows_child_io.h"
#else
// Asynchronous ends of a child's standard streams: the parent's ends of its pipes, or descriptors of
// its pseudo-terminal's master. Each object owns its descriptor and closes it when destroyed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "ombrix/service/spawning/read_outcome.h"

namespace ombrix::service::spawning {

class AsyncReader {
 public:
  AsyncReader(const boost::asio::any_io_executor& executor, int fd);
  // Waits until data, the end of the stream or an error. EIO (a pseudo-terminal whose other side
  // has closed) is the end of the stream.
  boost::asio::awaitable<ReadOutcome> ReadSome(std::span<std::uint8_t> buffer);
  // One read without waiting; EIO is the end of the stream.
  ReadOutcome TryRead(std::span<std::uint8_t> buffer);
  int native_handle() { return stream_.native_handle(); }

 private:
  boost::asio::posix::stream_descriptor stream_;
};

class AsyncWriter {
 public:
  AsyncWriter(const boost::asio::any_io_executor& executor, int fd);
  ~AsyncWriter();
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;
  // Writes all of `data`; 0, or the errno of the failure (EPIPE for a write that made no progress).
  boost::asio::awaitable<int> WriteAll(std::span<const std::uint8_t> data);

 private:
  boost::asio::any_io_executor executor_;
  int fd_;
  // Made at the first write that has to wait: a child's input that never fills up (most are never
  // written) is not registered with the reactor at all.
  std::optional<boost::asio::posix::stream_descriptor> stream_;
};

// The window-size handle of a child's pseudo-terminal.
class PtyControl {
 public:
  explicit PtyControl(int fd) : fd_(fd) {}
  ~PtyControl();
  PtyControl(const PtyControl&) = delete;
  PtyControl& operator=(const PtyControl&) = delete;
  // TIOCSWINSZ with the pixel sizes 0; 0 or the errno.
  int Resize(std::uint16_t rows, std::uint16_t cols);

 private:
  int fd_;
};

}  // namespace ombrix::service::spawning
#endif
