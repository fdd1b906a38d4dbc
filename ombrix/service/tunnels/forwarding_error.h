#pragma once
// The failures of resolving, binding and connecting that port forwarding reports to the client as one
// of a fixed set of cases (free text only for what falls outside them), and the addresses it reports.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "ombrix/protocol/ombrix_messages.h"

namespace ombrix::service::tunnels {

enum class ForwardingErrorKind {
  kNoAvailableDescriptors,
  kUnreachableHost,  // never produced: unreachable hosts and networks are Other
  kConnectionRefused,
  kNotEnoughMemory,
  kUnresolvableAddress,
  kConnectionTimeout,
  kPermissionDenied,
  kAddressAlreadyInUse,
  kNetworkDown,
  kUnsupportedAddressFamily,
  kOther,
};

struct ForwardingError {
  ForwardingErrorKind kind = ForwardingErrorKind::kOther;
  std::string text;  // Other only

  bool operator==(const ForwardingError&) const = default;
};

// By the errno value; every number without a case of its own is Other with
// "<description> (os error N)".
ForwardingError ForwardingErrorOfErrno(int error_number);
// An operating-system error by its number, whatever category carries it (on Windows, the system
// category's Windows codes by their own table); any other error is Other with its own message.
ForwardingError ForwardingErrorOf(const boost::system::error_code& error);
ForwardingError OtherForwardingError(std::string text);

protocol::ConnectionEstablishmentResult ConnectionResultOf(const ForwardingError& error);
protocol::ConnectionEstablishmentResult ConnectionResultOf(const boost::asio::ip::tcp::endpoint& bound);

// IPv4 as one big-endian number; IPv6 as its two big-endian halves.
protocol::ResolvedAddress ResolvedAddressOf(const boost::asio::ip::tcp::endpoint& endpoint);

// A failed read of a forwarded connection: ConnectionReset for a reset by the peer, else Other with
// its text.
protocol::TcpExchangeError ExchangeErrorOf(const boost::system::error_code& error);

// "<description> (os error N)" for an operating-system error; the error's message otherwise.
std::string ErrorText(const boost::system::error_code& error);

}  // namespace ombrix::service::tunnels
