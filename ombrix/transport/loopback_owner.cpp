#include "ombrix/transport/loopback_owner.h"

#include "ombrix/logging/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace ombrix::transport {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

namespace {

// A v4-mapped v6 address as its v4 form: an IPv4 client of a dual-stack listener sits in /proc/net/tcp.
ip::address Unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

// The table's form of an address: each 32-bit word as the host stores it, in upper-case hex.
std::string TableAddress(const ip::address& address) {
  std::string out;
  auto words = [&out](const unsigned char* bytes, size_t count) {
    for (size_t i = 0; i < count; i += 4) {
      uint32_t word;
      std::memcpy(&word, bytes + i, 4);
      char text[9];
      std::snprintf(text, sizeof text, "%08X", word);
      out += text;
    }
  };
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    words(bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    words(bytes.data(), bytes.size());
  }
  return out;
}

// `mapped`: a v4 address in its v4-mapped v6 form, as a dual-stack client socket shows in tcp6.
std::string TableEndpoint(const tcp::endpoint& endpoint, bool mapped) {
  char port[5];
  std::snprintf(port, sizeof port, "%04X", static_cast<unsigned>(endpoint.port()));
  ip::address address = Unmapped(endpoint.address());
  if (mapped && address.is_v4()) address = ip::make_address_v6(ip::v4_mapped, address.to_v4());
  return TableAddress(address) + ":" + port;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string ReadWhole(const char* path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::optional<uid_t> FindSocketOwner(const std::string& table, const tcp::endpoint& peer, const tcp::endpoint& us, bool mapped) {
  const std::string local = TableEndpoint(peer, mapped);
  const std::string remote = TableEndpoint(us, mapped);
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string field;
    while (f.size() < 8 && fields >> field) f.push_back(field);
    if (f.size() < 8) continue;
    if (Upper(f[1]) == local && Upper(f[2]) == remote) {
      char* end = nullptr;
      const unsigned long uid = std::strtoul(f[7].c_str(), &end, 10);
      if (end && *end == '\0') return static_cast<uid_t>(uid);
    }
  }
  return std::nullopt;
}

std::optional<uid_t> LoopbackPeerOwner(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  const auto us = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  if (Unmapped(peer.address()).is_v4()) {
    // The client's socket may be a v4 one or a dual-stack v6 one.
    if (auto owner = FindSocketOwner(ReadWhole("/proc/net/tcp"), peer, us)) return owner;
    return FindSocketOwner(ReadWhole("/proc/net/tcp6"), peer, us, true);
  }
  return FindSocketOwner(ReadWhole("/proc/net/tcp6"), peer, us);
}

bool AcceptsPeer(const tcp::socket& socket) {
#if !defined(__linux__)
  // Only Linux has the socket tables; elsewhere every peer is served as before.
  (void)socket;
  return true;
#else
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return false;
  if (!Unmapped(peer.address()).is_loopback()) return true;
  const auto owner = LoopbackPeerOwner(socket);
  if (owner && *owner == ::geteuid()) return true;
  OMBRIX_LOG(::ombrix::logging::Level::Warn, "ombrix::grpc_tcp_server", "Refused a loopback TCP connection of another user",
             {::ombrix::logging::Str("peer", peer.address().to_string() + ":" + std::to_string(peer.port())),
              ::ombrix::logging::Str("uid", owner ? std::to_string(*owner) : std::string("unknown"))});
  return false;
#endif
}

}  // namespace ombrix::transport
