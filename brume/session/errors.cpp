#include "brume/session/errors.h"

#include <cerrno>
#include <cstring>

namespace brume::session {

IoError errno_error(int err) {
  IoKind kind = IoKind::Other;
  switch (err) {
    case ENOENT: kind = IoKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoKind::PermissionDenied; break;
    case ECONNREFUSED: kind = IoKind::ConnectionRefused; break;
    case EEXIST: kind = IoKind::AlreadyExists; break;
    case EAGAIN: kind = IoKind::WouldBlock; break;
    case EINVAL: kind = IoKind::InvalidInput; break;
    case ETIMEDOUT: kind = IoKind::TimedOut; break;
    default: break;
  }
  return {kind, std::strerror(err) + std::string(" (os error ") + std::to_string(err) + ")"};
}

IoError io_error_context(const std::string& verb, const std::string& path, const IoError& error) {
  return {error.kind, verb + " " + path + ": " + error.text};
}

}  // namespace brume::session
