#pragma once
// Who owns the other end of a loopback TCP connection. A plain (non-TLS) agent listens where every local
// user of the host can connect; it serves a loopback peer only when the peer's socket belongs to the
// agent's own user, as the kernel's socket diagnostics or, without an answer from them, its socket
// tables (/proc/net/tcp and tcp6) tell.

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#ifndef _WIN32
#include <sys/types.h>
#endif

namespace ombrix::transport {

#ifndef _WIN32

// The uid of the socket whose local end is `peer` and whose remote end is `us`, found in the text of a
// socket table; none when no row matches. `mapped` looks v4 addresses up in their v4-mapped v6 form.
std::optional<uid_t> FindSocketOwner(const std::string& table, const boost::asio::ip::tcp::endpoint& peer,
                                     const boost::asio::ip::tcp::endpoint& us, bool mapped = false);

// The uid of the socket whose local end is `peer` and whose remote end is `us`, asked of the kernel's
// socket diagnostics for that one socket; none without an answer (no such socket, no diagnostics).
std::optional<uid_t> AskSocketOwner(const boost::asio::ip::tcp::endpoint& peer, const boost::asio::ip::tcp::endpoint& us);

// The owner of the peer socket of `socket`, from the kernel's answer for that socket or else from the
// host's socket tables; none when unknown.
std::optional<uid_t> LoopbackPeerOwner(const boost::asio::ip::tcp::socket& socket);
#endif

// True for a peer that is not on a loopback address, and for a loopback peer of the agent's own user
// (on Windows: the token user of the process that the TCP table names as the peer socket's owner).
// A refused peer is logged.
bool AcceptsPeer(const boost::asio::ip::tcp::socket& socket);

}  // namespace ombrix::transport
