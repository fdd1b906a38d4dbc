#include "ombrix/service/spawning/child_io.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

namespace ombrix::service::spawning {

namespace {

namespace asio = boost::asio;
constexpr auto kTupled = asio::as_tuple(asio::use_awaitable);

// Non-blocking from the start (TryRead), set through the stream so that its own waits do not set
// it again.
void MakeNonBlocking(asio::posix::stream_descriptor& stream) {
  boost::system::error_code ignored;
  stream.non_blocking(true, ignored);
}

}  // namespace

AsyncReader::AsyncReader(const asio::any_io_executor& executor, int fd) : stream_(executor, fd) {
  MakeNonBlocking(stream_);
}

// The stream's own read: it tries at once and waits for readiness only when nothing is ready.
asio::awaitable<ReadOutcome> AsyncReader::ReadSome(std::span<std::uint8_t> buffer) {
  auto [error, count] = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTupled);
  const bool hung_up = error.category() == boost::system::system_category() && error.value() == EIO;
  if (!error || error == asio::error::eof || hung_up) co_return ReadOutcome{count, 0, false};
  co_return ReadOutcome{0, error == asio::error::operation_aborted ? ECANCELED : error.value(), false};
}

ReadOutcome AsyncReader::TryRead(std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(stream_.native_handle(), buffer.data(), buffer.size());
    if (n >= 0) return {static_cast<std::size_t>(n), 0, false};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, 0, true};
    if (errno == EIO) return {0, 0, false};
    return {0, errno, false};
  }
}

AsyncWriter::AsyncWriter(const asio::any_io_executor& executor, int fd) : executor_(executor), fd_(fd) {
  int on = 1;
  ::ioctl(fd_, FIONBIO, &on);
}

AsyncWriter::~AsyncWriter() {
  if (!stream_) ::close(fd_);  // else the stream closes it
}

asio::awaitable<int> AsyncWriter::WriteAll(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) co_return EPIPE;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return errno;
    if (!stream_) {
      stream_.emplace(executor_, fd_);
      MakeNonBlocking(*stream_);
    }
    auto [error] = co_await stream_->async_wait(asio::posix::stream_descriptor::wait_write, kTupled);
    if (error) co_return error == asio::error::operation_aborted ? ECANCELED : error.value();
  }
  co_return 0;
}

PtyControl::~PtyControl() { ::close(fd_); }

int PtyControl::Resize(std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  return ::ioctl(fd_, TIOCSWINSZ, &size) == 0 ? 0 : errno;
}

}  // namespace ombrix::service::spawning
