#include "daemon/openssh/impl/platform/pipe_reader.h"

#include "kernel/runtime/asio.h"
#include "kernel/runtime/dispatcher.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <cerrno>

namespace app::daemon::openssh::impl::platform {

namespace rt = quill::runtime;

// The pipe waits on the reactor.
struct PipeReader::State {
  boost::asio::posix::stream_descriptor stream{rt::Reactor()};
};

PipeReader::PipeReader(int fd) : state_(std::make_unique<State>()) {
  if (fd >= 0) state_->stream.assign(fd);
}

PipeReader::~PipeReader() = default;

bool PipeReader::isOpen() const { return state_->stream.is_open(); }

rt::Task<std::size_t> PipeReader::readSome(std::span<uint8_t> buffer) {
  try {
    co_return co_await state_->stream.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()), rt::use_task);
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::eof) co_return 0;
    throw;
  }
}

void PipeReader::close() {
  boost::system::error_code ignored;
  state_->stream.close(ignored);
}

std::vector<uint8_t> PipeReader::drain(int fd) {
  std::vector<uint8_t> bytes;
  uint8_t buffer[4096];
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  if (fd >= 0) ::close(fd);
  return bytes;
}

}  // namespace app::daemon::openssh::impl::platform
