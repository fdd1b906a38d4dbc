#pragma once
// Unix-domain listeners for clients of the agent: the socket file is owner-only from its creation,
// and every accepted peer must run as the agent's own user.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>
#include <string>
#include <system_error>
#include <sys/types.h>

#include "ombrix/transport/http2_server.h"

namespace ombrix::transport {

// An I/O failure whose text is shown as it is (for an operating-system error, its description and
// " (os error N)").
class IoError : public std::system_error {
 public:
  IoError(std::error_code code, std::string text) : std::system_error(code), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

using UnixAcceptor = boost::asio::local::stream_protocol::acceptor;

// Binds and listens at `path` with the largest backlog. The socket's mode is set to 0600 before the
// bind, so the file never exists with wider permissions. Nothing is removed first: an existing file
// makes the bind fail. A path that starts with NUL names a socket in the abstract namespace (no file).
// Throws std::system_error ("path must be shorter than SUN_LEN" for a path of 108 bytes or more,
// "abstract socket name must be shorter than SUN_LEN" for a name of 108 bytes or more, "paths must
// not contain interior null bytes").
UnixAcceptor BindOwnerOnlyUnixListener(const boost::asio::any_io_executor& executor, const std::string& path);

// The socket path named `name` in the directory of the agent's executable (`executable_path`, or
// /proc/self/exe when empty), bound as above.
struct BoundUnixSocket {
  std::string path;
  UnixAcceptor listener;
};
BoundUnixSocket BindNextToExecutable(const boost::asio::any_io_executor& executor, const std::string& name,
                                     const std::string& executable_path = {});

// Who is at the other end of a connected Unix-domain socket, as the kernel recorded it at connect
// time (SO_PEERCRED); uid -1 and pid 0 when it cannot be read.
struct PeerCredentials {
  uid_t uid = static_cast<uid_t>(-1);
  pid_t pid = 0;
};
PeerCredentials PeerCredentialsOf(int fd);

// Accepted connections of `listener` (bound at `path`); a peer of another user is closed and logged,
// never served. A connection's debug form is "UnixStream unix <path>, peer: <peer address>".
std::unique_ptr<ConnectionSource> MakeUnixConnectionSource(UnixAcceptor listener, uid_t allowed_uid,
                                                           std::string path = {});

}  // namespace ombrix::transport
