#include <cerrno>

#include "ombrix/service/tunnels/platform/tcp_sockets.h"
#include "ombrix/transport/os_error.h"

namespace ombrix::service::tunnels::platform {

ForwardingError ForwardingErrorOfCode(const boost::system::error_code& error) {
  if (auto number = transport::OsErrorNumber(error)) return ForwardingErrorOfErrno(*number);
  return OtherForwardingError(error.message());
}

std::string SocketErrorText(const boost::system::error_code& error) { return transport::ErrorCodeText(error); }

bool IsConnectionReset(const boost::system::error_code& error) { return transport::OsErrorNumber(error) == ECONNRESET; }

// A listener that has gone leaves its port in TIME_WAIT; the address is bound again at once.
void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error) {
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
}

}  // namespace ombrix::service::tunnels::platform
