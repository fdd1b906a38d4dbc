// Windows: socket failures carry Windows codes (WSAE* and the system's ERROR_*), which Asio reports
// in the system category; errno values can still come in the generic one.

#include <winsock2.h>
#include <windows.h>

#include "ombrix/logging/text_forms.h"
#include "ombrix/service/tunnels/platform/tcp_sockets.h"
#include "ombrix/transport/os_error.h"

namespace ombrix::service::tunnels::platform {

namespace {

using Kind = ForwardingErrorKind;

bool IsWindowsCode(const boost::system::error_code& error) {
  return error && error.category() == boost::system::system_category();
}

std::string WindowsErrorText(int code) {
  return boost::system::error_code(code, boost::system::system_category()).message() + " (os error " +
         std::to_string(code) + ")";
}

}  // namespace

ForwardingError ForwardingErrorOfCode(const boost::system::error_code& error) {
  if (!IsWindowsCode(error)) {
    if (auto number = transport::OsErrorNumber(error)) return ForwardingErrorOfErrno(*number);
    return OtherForwardingError(error.message());
  }
  switch (error.value()) {
    case WSAEACCES:
    case ERROR_ACCESS_DENIED:
      return {Kind::kPermissionDenied, {}};
    case WSAEMFILE:
    case ERROR_TOO_MANY_OPEN_FILES:
      return {Kind::kNoAvailableDescriptors, {}};
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return {Kind::kNotEnoughMemory, {}};
    case WSAEADDRNOTAVAIL:
      return {Kind::kUnresolvableAddress, {}};
    case WSAECONNREFUSED:
    case ERROR_CONNECTION_REFUSED:
      return {Kind::kConnectionRefused, {}};
    case WSAEADDRINUSE:
      return {Kind::kAddressAlreadyInUse, {}};
    case WSAEAFNOSUPPORT:
      return {Kind::kUnsupportedAddressFamily, {}};
    case WSAENETDOWN:
      return {Kind::kNetworkDown, {}};
    case WSAETIMEDOUT:
    case ERROR_SEM_TIMEOUT:
      return {Kind::kConnectionTimeout, {}};
    default:
      return OtherForwardingError(WindowsErrorText(error.value()));
  }
}

std::string SocketErrorText(const boost::system::error_code& error) {
  if (IsWindowsCode(error)) return WindowsErrorText(error.value());
  return transport::ErrorCodeText(error);
}

bool IsConnectionReset(const boost::system::error_code& error) {
  if (!IsWindowsCode(error)) return transport::OsErrorNumber(error) == ECONNRESET;
  return error.value() == WSAECONNRESET || error.value() == ERROR_NETNAME_DELETED;
}

// No address reuse: on Windows it would let the bind take a port that another socket listens on.
void PrepareListener(boost::asio::ip::tcp::acceptor&, boost::system::error_code& error) { error = {}; }

}  // namespace ombrix::service::tunnels::platform
