// Unix-domain stream sockets over Winsock: the listener of a peer server and a client connect.
#include <winsock2.h>
#include <windows.h>

#include "brume/ide/peers/unix_socket.h"

#include "brume/ide/core/platform/session_sockets_windows.h"
#include "brume/ide/core/platform/windows_errors.h"
#include "brume/ide/peers/peer_server.h"

namespace brume::peers {

using core::IoError;
namespace backend = core::windows_backend;

namespace {

// Moves a descriptor from the backend's wrapper into a shared Socket. The Socket is built before
// release(), so if make_shared throws, the wrapper still holds the descriptor; after release()
// only the Socket closes it, with its last share.
std::shared_ptr<Socket> adopt(backend::UnixSocket socket) {
  const SOCKET raw = socket.get();
  auto owned = std::make_shared<Socket>(NativeSocket(raw));
  socket.release();
  return owned;
}

}  // namespace

std::variant<std::shared_ptr<Socket>, IoError> listen_unix_socket(const std::string& path) {
  auto address = backend::unix_socket_address(path);
  if (auto* e = std::get_if<IoError>(&address)) return *e;
  auto created = backend::unix_socket_new();
  if (auto* e = std::get_if<IoError>(&created)) return *e;
  auto socket = adopt(std::move(std::get<backend::UnixSocket>(created)));
  const auto& a = std::get<backend::UnixAddress>(address);
  u_long on = 1;
  // The calls run left to right and stop at the first failure, so WSAGetLastError() reports the
  // step that failed. The error is read before the local share goes away and closes the socket.
  // FIONBIO makes the listener non-blocking: an accept with no waiting peer returns at once with
  // WSAEWOULDBLOCK.
  if (::bind(SOCKET(socket->fd()), reinterpret_cast<const sockaddr*>(a.bytes), a.length) != 0 ||
      ::listen(SOCKET(socket->fd()), 128) != 0 || ioctlsocket(SOCKET(socket->fd()), FIONBIO, &on) != 0) {
    return backend::io_error_from_system(DWORD(WSAGetLastError()));
  }
  return socket;
}

std::variant<std::shared_ptr<Socket>, IoError> unix_connect(const std::string& path,
                                                            std::chrono::steady_clock::time_point deadline) {
  auto connected = backend::unix_connect(path, deadline);
  if (auto* e = std::get_if<IoError>(&connected)) return *e;
  return adopt(std::move(std::get<backend::UnixSocket>(connected)));
}

}  // namespace brume::peers
