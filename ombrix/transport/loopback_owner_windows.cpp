// The own-user check of a loopback peer in the Windows build: the owner of the peer's socket comes
// from the TCP table, and its process's token user is compared with the agent's.
#include "ombrix/transport/loopback_owner.h"

#include <algorithm>
#include <string>

#include "ombrix/logging/log.h"
#include "ombrix/windows/platform.h"

namespace ombrix::transport {

namespace ip = boost::asio::ip;

namespace {

ip::address Unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

void CopyAddress(const ip::address& address, std::array<std::uint8_t, 16>& into) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), into.begin());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), into.begin());
  }
}

}  // namespace

bool AcceptsPeer(const ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return false;
  const auto us = socket.local_endpoint(ec);
  if (ec) return false;
  const ip::address peer_address = Unmapped(peer.address());
  if (!peer_address.is_loopback()) return true;
  // The TCP tables hold a v4 client of a dual-stack listener as a v4 row.
  const ip::address our_address = Unmapped(us.address());
  windows::platform::TcpEnds ends;
  ends.v6 = peer_address.is_v6();
  CopyAddress(peer_address, ends.peer_address);
  CopyAddress(our_address, ends.our_address);
  ends.peer_port = peer.port();
  ends.our_port = us.port();
  const auto own_user = windows::platform::LoopbackPeerIsOwnUser(ends);
  if (own_user && *own_user) return true;
  OMBRIX_LOG(::ombrix::logging::Level::Warn, "ombrix::grpc_tcp_server", "Refused a loopback TCP connection of another user",
             {::ombrix::logging::Str("peer", peer.address().to_string() + ":" + std::to_string(peer.port())),
              ::ombrix::logging::Str("uid", own_user ? std::string("another user") : std::string("unknown"))});
  return false;
}

}  // namespace ombrix::transport
