#include "ombrix/service/tunnels/forwarding_error.h"

#include <cerrno>

#include "ombrix/logging/text_forms.h"
#include "ombrix/service/tunnels/platform/tcp_sockets.h"

namespace ombrix::service::tunnels {

namespace {

using Kind = ForwardingErrorKind;
using Result = protocol::ConnectionEstablishmentResult;


}  // namespace

ForwardingError ForwardingErrorOfErrno(int error_number) {
  switch (error_number) {
    case EPERM:
    case EACCES:
      return {Kind::kPermissionDenied, {}};
    case EMFILE:
      return {Kind::kNoAvailableDescriptors, {}};
    case ENOMEM:
    case ENOBUFS:
      return {Kind::kNotEnoughMemory, {}};
    case EADDRNOTAVAIL:
      return {Kind::kUnresolvableAddress, {}};
    case ECONNREFUSED:
      return {Kind::kConnectionRefused, {}};
    case EADDRINUSE:
      return {Kind::kAddressAlreadyInUse, {}};
    case EAFNOSUPPORT:
      return {Kind::kUnsupportedAddressFamily, {}};
    case ENETDOWN:
      return {Kind::kNetworkDown, {}};
    case ETIMEDOUT:
      return {Kind::kConnectionTimeout, {}};
    default:
      return {Kind::kOther, logging::OsErrorText(error_number)};
  }
}

ForwardingError ForwardingErrorOf(const boost::system::error_code& error) { return platform::ForwardingErrorOfCode(error); }

ForwardingError OtherForwardingError(std::string text) { return {Kind::kOther, std::move(text)}; }

std::string ErrorText(const boost::system::error_code& error) { return platform::SocketErrorText(error); }

Result ConnectionResultOf(const ForwardingError& error) {
  Result result;
  switch (error.kind) {
    case Kind::kNoAvailableDescriptors: result.conn_result = Result::NoAvailableDescriptors{}; break;
    case Kind::kUnreachableHost: result.conn_result = Result::UnreachableHost{}; break;
    case Kind::kConnectionRefused: result.conn_result = Result::ConnectionRefused{}; break;
    case Kind::kNotEnoughMemory: result.conn_result = Result::NotEnoughMemory{}; break;
    case Kind::kUnresolvableAddress: result.conn_result = Result::UnresolvableAddress{}; break;
    case Kind::kConnectionTimeout: result.conn_result = Result::ConnectionTimeout{}; break;
    case Kind::kPermissionDenied: result.conn_result = Result::PermissionDenied{}; break;
    case Kind::kAddressAlreadyInUse: result.conn_result = Result::AddressAlreadyInUse{}; break;
    case Kind::kNetworkDown: result.conn_result = Result::NetworkDown{}; break;
    case Kind::kUnsupportedAddressFamily: result.conn_result = Result::UnsupportedAddressFamily{}; break;
    case Kind::kOther: result.conn_result = Result::Other{error.text}; break;
  }
  return result;
}

Result ConnectionResultOf(const boost::asio::ip::tcp::endpoint& bound) {
  Result result;
  result.conn_result = Result::ForwardingSuccessful{ResolvedAddressOf(bound)};
  return result;
}

protocol::ResolvedAddress ResolvedAddressOf(const boost::asio::ip::tcp::endpoint& endpoint) {
  protocol::ResolvedAddress resolved;
  resolved.port = endpoint.port();
  const auto address = endpoint.address();
  if (address.is_v4()) {
    resolved.ip = protocol::ResolvedAddress::V4{protocol::V4Address{address.to_v4().to_uint()}};
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::uint64_t halves[2] = {0, 0};
    for (std::size_t i = 0; i < 16; ++i) halves[i / 8] = (halves[i / 8] << 8) | bytes[i];
    resolved.ip = protocol::ResolvedAddress::V6{protocol::V6Address{halves[0], halves[1]}};
  }
  return resolved;
}

protocol::TcpExchangeError ExchangeErrorOf(const boost::system::error_code& error) {
  protocol::TcpExchangeError exchange;
  if (platform::IsConnectionReset(error)) {
    exchange.tcp_xchg_error = protocol::TcpExchangeError::ConnectionReset{};
  } else {
    exchange.tcp_xchg_error = protocol::TcpExchangeError::Other{ErrorText(error)};
  }
  return exchange;
}

}  // namespace ombrix::service::tunnels
