#include "brume/ide/core/io_error.h"

#include <cerrno>
#include <cstring>

namespace brume::core {

namespace {
IoKind kind_of(int code) {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EACCES: case EPERM: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case EEXIST: return IoKind::AlreadyExists;
    case EAGAIN: return IoKind::WouldBlock;
    case EPIPE: return IoKind::BrokenPipe;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case EDEADLK: return IoKind::Deadlock;
    case EINTR: return IoKind::Interrupted;
    case ENOMEM: return IoKind::OutOfMemory;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    default: return IoKind::Other;
  }
}
}  // namespace

IoError io_error_from_errno(int code) {
  char buf[256];
#ifdef _WIN32
  const char* message = strerror_s(buf, sizeof buf, code) == 0 ? buf : "unknown error";
#else
  const char* message = strerror_r(code, buf, sizeof buf);  // the GNU form
#endif
  return IoError{kind_of(code), std::string(message) + " (os error " + std::to_string(code) + ")"};
}

IoError io_error_from_string(IoKind kind, std::string text) { return IoError{kind, std::move(text)}; }

IoError io_error_context(const IoError& error, std::string_view verb, std::string_view path) {
  return IoError{error.kind, std::string(verb) + " " + std::string(path) + ": " + error.text};
}

}  // namespace brume::core
