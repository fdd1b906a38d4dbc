#include "daemon/openssh/impl/platform/pipe_reader.h"

#include "kernel/base/errors.h"
#include "kernel/runtime/context.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/scope.h"

#include <io.h>

#include <cerrno>
#include <cstring>

namespace app::daemon::openssh::impl::platform {

namespace rt = quill::runtime;

// The child's pipes are anonymous ones, which the reactor cannot wait on: each read blocks a thread of
// the blocking pool until the child writes or closes its end (it ends with the child, which is what
// a cancelled reader waits for).
struct PipeReader::State {
  int fd = -1;
};

PipeReader::PipeReader(int fd) : state_(std::make_unique<State>()) { state_->fd = fd; }

PipeReader::~PipeReader() { close(); }

bool PipeReader::isOpen() const { return state_->fd >= 0; }

rt::Task<std::size_t> PipeReader::readSome(std::span<uint8_t> buffer) {
  const int fd = state_->fd;
  auto read = [fd, buffer]() -> rt::Task<std::size_t> {
    const int count = ::_read(fd, buffer.data(), static_cast<unsigned>(buffer.size()));
    // A pipe whose writer has gone reads as its end.
    if (count < 0 && errno != EPIPE) throw quill::util::IOException(std::string("Read failed: ") + std::strerror(errno));
    co_return count < 0 ? 0 : static_cast<std::size_t>(count);
  };
  co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), read);
}

void PipeReader::close() {
  if (state_->fd >= 0) ::_close(state_->fd);
  state_->fd = -1;
}

}  // namespace app::daemon::openssh::impl::platform
