#include "daemon/endpoints/ssh/command_records.h"

#include "kernel/base/errors.h"
#include "kernel/runtime/asio.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace app::daemon::endpoints::ssh {

namespace rt = quill::runtime;

std::shared_ptr<ProcessHandle> ProcessHandle::of(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return nullptr;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return nullptr;
  // Looked up after the descriptor is open: the pid cannot pass to another process in between.
  const auto process = app::daemon::runtime::ProcessHandle::of(pid);
  if (!process) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<ProcessHandle>(new ProcessHandle(*process, fd));
}

ProcessHandle::~ProcessHandle() { ::close(pidfd_); }

bool ProcessHandle::isAlive() const {
  pollfd exited{pidfd_, POLLIN, 0};
  return ::poll(&exited, 1, 0) == 0;
}

void ProcessHandle::terminate(bool force) const {
  ::syscall(SYS_pidfd_send_signal, pidfd_, force ? SIGKILL : SIGTERM, nullptr, 0);
}

rt::Task<void> ProcessHandle::onExit() const {
  if (!isAlive()) co_return;
  const int watch = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (watch < 0) throw quill::util::IOException("Cannot watch process " + std::to_string(pid()));
  boost::asio::posix::stream_descriptor descriptor(rt::Reactor(), watch);
  while (isAlive()) co_await descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read, rt::use_task);
}

}  // namespace app::daemon::endpoints::ssh
