#include "ombrix/transport/unix_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"

namespace ombrix::transport {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

UnixAcceptor BindOwnerOnlyUnixListener(const asio::any_io_executor& executor, const std::string& path) {
  const bool abstract = !path.empty() && path.front() == '\0';
  if (abstract && path.size() > sizeof(sockaddr_un::sun_path))
    throw IoError(std::make_error_code(std::errc::invalid_argument), "abstract socket name must be shorter than SUN_LEN");
  if (!abstract && path.find('\0') != std::string::npos)
    throw IoError(std::make_error_code(std::errc::invalid_argument), "paths must not contain interior null bytes");
  if (!abstract && path.size() >= sizeof(sockaddr_un::sun_path))
    throw IoError(std::make_error_code(std::errc::invalid_argument), "path must be shorter than SUN_LEN");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw IoError(std::error_code(errno, std::generic_category()), logging::OsErrorText(errno));
  // Linux creates the socket file with the socket's own mode (less the umask).
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  // An abstract name is exactly its bytes; a file-system path ends at its terminating NUL.
  const auto length = static_cast<socklen_t>(abstract ? offsetof(sockaddr_un, sun_path) + path.size() : sizeof address);
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int error = errno;
    ::close(fd);
    throw IoError(std::error_code(error, std::generic_category()), logging::OsErrorText(error));
  }
  return UnixAcceptor(executor, local(), fd);
}

BoundUnixSocket BindNextToExecutable(const asio::any_io_executor& executor, const std::string& name,
                                     const std::string& executable_path) {
  std::error_code ec;
  std::filesystem::path executable =
      executable_path.empty() ? std::filesystem::read_symlink("/proc/self/exe", ec)
                              : std::filesystem::path(executable_path);
  if (ec) throw IoError(ec, logging::OsErrorText(ec.value()));
  if (!executable.has_parent_path() || executable.parent_path() == executable.root_path())
    throw IoError(std::make_error_code(std::errc::io_error), "Failed to determine Ombrix executable directory");
  std::string path = (executable.parent_path() / name).string();
  return BoundUnixSocket{path, BindOwnerOnlyUnixListener(executor, path)};
}

PeerCredentials PeerCredentialsOf(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return {};
  return {credentials.uid, credentials.pid};
}

namespace {

// "(unnamed)", "\"/p\" (pathname)" or "\"n\" (abstract)".
std::string PeerText(const local::socket& socket) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getpeername(const_cast<local::socket&>(socket).native_handle(), reinterpret_cast<sockaddr*>(&address),
                    &length) != 0)
    return std::system_category().message(errno) + " (os error " + std::to_string(errno) + ")";
  std::size_t name_length = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
  if (name_length == 0) return "(unnamed)";
  if (address.sun_path[0] == '\0') return "\"" + std::string(address.sun_path + 1, name_length - 1) + "\" (abstract)";
  std::string path(address.sun_path, strnlen(address.sun_path, name_length));
  return "\"" + path + "\" (pathname)";
}

class UnixSource : public ConnectionSource {
 public:
  UnixSource(UnixAcceptor listener, uid_t allowed, std::string path)
      : listener_(std::move(listener)), allowed_(allowed), path_(std::move(path)) {}
  asio::awaitable<ByteStreamPtr> Next() override {
    for (;;) {
      local::socket socket = co_await listener_.async_accept(asio::use_awaitable);
      uid_t peer = PeerCredentialsOf(socket.native_handle()).uid;
      if (peer != allowed_) {
        OMBRIX_WARN("ombrix::multi_transport_server", "Refused a Unix socket client of another user",
                    {logging::Num("uid", static_cast<long long>(peer))});
        continue;
      }
      std::string name = "UnixStream unix " + path_ + ", peer: " + PeerText(socket);
      co_return std::make_unique<AsioByteStream<local::socket>>(std::move(name), std::move(socket));
    }
  }

 private:
  UnixAcceptor listener_;
  uid_t allowed_;
  std::string path_;
};

}  // namespace

std::unique_ptr<ConnectionSource> MakeUnixConnectionSource(UnixAcceptor listener, uid_t allowed_uid,
                                                           std::string path) {
  return std::make_unique<UnixSource>(std::move(listener), allowed_uid, std::move(path));
}

}  // namespace ombrix::transport
