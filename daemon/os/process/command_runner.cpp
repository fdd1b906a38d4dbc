#include "daemon/os/process/command_runner.h"

#include "kernel/base/utf8.h"
#include "kernel/runtime/runtime.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <share.h>
#include <windows.h>
#include <sys/stat.h>

#include <random>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace app::daemon::os::process {

namespace rt = quill::runtime;
using quill::util::IOException;

QUILL_DECLARE_ERROR(MalformedInputException, IOException);

namespace {

#if defined(_WIN32)
// A new file of its own, not inherited (the child gets a copy of its own); the user's temporary
// directory is the user's alone. It is opened to be deleted while shared: a child that has just exited
// may still hold its copy for a moment, and the removal must not fail on that.
int createUniqueFile(std::filesystem::path& path) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = std::filesystem::temp_directory_path() / ("velmorad-exec-out" + std::to_string(random()) + ".log");
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      errno = EACCES;
      return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
    if (fd < 0) CloseHandle(file);
    return fd;
  }
  errno = EEXIST;
  return -1;
}
void closeFile(int fd) { ::_close(fd); }
#else
int createUniqueFile(std::filesystem::path& path) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmorad-exec-outXXXXXX.log").string();
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  path = pattern;
  return fd;
}
void closeFile(int fd) { ::close(fd); }
#endif

// The capture file: velmorad-exec-out<unique>.log in the temporary directory, owner-only, removed when
// the call ends on any path.
class CaptureFile {
 public:
  CaptureFile() {
    fd_ = createUniqueFile(path_);
    if (fd_ < 0) throw IOException("Cannot create a capture file: " + std::string(std::strerror(errno)));
  }
  ~CaptureFile() {
    if (fd_ >= 0) closeFile(fd_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  CommandRunner::Output read() const {
    try {
      std::ifstream in(path_, std::ios::binary);
      if (!in) throw IOException("Cannot read " + path_.string());
      std::ostringstream text;
      text << in.rdbuf();
      std::string bytes = text.str();
      if (!quill::util::IsValidUtf8(bytes)) throw MalformedInputException("Input is not valid UTF-8: " + path_.string());
      return {std::move(bytes), nullptr};
    } catch (...) {
      return {std::nullopt, std::current_exception()};
    }
  }
  // Deletes now, so that a failure can reach the caller.
  void remove() {
    closeFile(std::exchange(fd_, -1));
    std::filesystem::remove(path_);
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

rt::Task<bool> exitsWithin(const std::shared_ptr<ChildProcess>& process, std::chrono::seconds limit) {
  auto wait = [process]() -> rt::Task<int32_t> { co_return co_await process->awaitExit(); };
  const auto code = co_await rt::WithTimeoutOrNull(limit, wait);


  co_return code.has_value();
}

// Ends a child whose wait was interrupted; the failure to end it, if any.
rt::Task<std::exception_ptr> endAfterInterruption(std::shared_ptr<ChildProcess> child) {
  try {
    co_await CommandRunner::destroyAndAwait(child);
  } catch (...) {  // runs non-cancellable: what comes here is the clean-up's own failure
    co_return std::current_exception();
  }
  co_return nullptr;
}

}  // namespace

std::string CommandRunner::Output::Text() const {
  if (text) return "Success(" + *text + ")";
  return "Failure(" + quill::util::MessageOf(failure) + ")";
}

std::string CommandRunner::CommandResult::Text() const {
  return "CommandResult(exitCode=" + std::to_string(exitCode) + ", output=" + output.Text() + ")";
}

rt::Task<void> CommandRunner::destroyAndAwait(std::shared_ptr<ChildProcess> process) {
  // A co_await inside || miscompiles with GCC 12: each wait is a statement of its own.
  process->terminate(false);
  const bool ended = co_await exitsWithin(process, CLEANUP_TIMEOUT);
  if (ended || !process->isAlive()) co_return;
  process->terminate(true);
  const bool killed = co_await exitsWithin(process, CLEANUP_TIMEOUT);
  if (killed) co_return;
  throw IOException("Failed to terminate process " + std::to_string(process->pid()) + " in " +
                    std::to_string(CLEANUP_TIMEOUT.count()) + "s");
}

rt::Task<CommandRunner::CommandResult> CommandRunner::runCapturingOutput(std::vector<std::string> command, Configure configure) {
  auto body = [&]() -> rt::Task<CommandResult> {
    CaptureFile capture;
    ProcessStart start;
    start.command = command;
    if (configure) configure(start);
    start.input = Redirect::pipe();
    start.output = Redirect::file(capture.fd());
    start.redirectErrorStream = true;
    start.withoutWindow = true;  // a helper whose output is captured has nothing to show
    const auto child = ChildProcess::start(start);
    child->closeInput();
    std::exception_ptr interrupted;
    int32_t exitCode = -1;
    try {
      exitCode = co_await child->awaitExit();
    } catch (...) {
      interrupted = std::current_exception();
    }
    if (interrupted) {
      const std::exception_ptr cleanupFailure = co_await rt::WithContext(rt::NonCancellable(), endAfterInterruption(child));
      if (cleanupFailure) {
        // The clean-up failure rides along as the cause of a cancellation of the same kind.
        try {
          std::rethrow_exception(interrupted);
        } catch (const rt::CancellationException& cancellation) {
          throw rt::CancellationException(cancellation.what(), cleanupFailure);
        } catch (...) {
        }
      }
      std::rethrow_exception(interrupted);
    }
    Output output = capture.read();
    capture.remove();
    co_return CommandResult{exitCode, std::move(output)};
  };
  co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), body);
}

}  // namespace app::daemon::os::process
