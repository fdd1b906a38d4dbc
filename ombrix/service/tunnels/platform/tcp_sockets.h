#pragma once
// What TCP forwarding does by the host's own rules: how a socket failure is classified and written,
// and how a listener is prepared before its bind. Linux: tcp_sockets_posix.cpp; Windows:
// tcp_sockets_windows.cpp.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "ombrix/service/tunnels/forwarding_error.h"

namespace ombrix::service::tunnels::platform {

// The case of a failed resolve, bind or connect; Other with its text where no case fits.
ForwardingError ForwardingErrorOfCode(const boost::system::error_code& error);
// "<description> (os error N)" for an operating-system error; the code's own message otherwise.
std::string SocketErrorText(const boost::system::error_code& error);
// Whether a read failed because the peer reset the connection.
bool IsConnectionReset(const boost::system::error_code& error);

// Sets what the listener needs before its bind: an address in use by another listener must fail.
void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error);

}  // namespace ombrix::service::tunnels::platform
