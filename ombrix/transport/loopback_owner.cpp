#include "ombrix/transport/loopback_owner.h"

#include "ombrix/logging/log.h"

#include <unistd.h>

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstdint>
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

#if defined(__linux__)
// Writes `address` in the form the socket diagnostics take: 4 bytes for v4, 16 for v6.
void PutAddress(const ip::address& address, __be32 (&into)[4]) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(into, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(into, bytes.data(), bytes.size());
  }
}

// One request for one socket of `family`, answered by the kernel before the send returns.
std::optional<uid_t> AskOneSocket(int family, const ip::address& local, std::uint16_t local_port,
                                  const ip::address& remote, std::uint16_t remote_port) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<__u8>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(local_port);
  request.body.id.idiag_dport = htons(remote_port);
  PutAddress(local, request.body.id.idiag_src);
  PutAddress(remote, request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> owner;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof request)) {
    alignas(nlmsghdr) char answer[4096];
    ssize_t got;
    do {
      got = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    int left = got > 0 ? static_cast<int>(got) : 0;
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;  // an error (no such socket, no diagnostics for TCP) leaves the owner unknown
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // Without a connection of those ends the kernel names a listener on the local end: not the peer.
      if (found->id.idiag_sport != request.body.id.idiag_sport || found->id.idiag_dport != request.body.id.idiag_dport)
        break;
      owner = found->idiag_uid;
      break;
    }
  }
  ::close(fd);
  return owner;
}
#endif

}  // namespace

std::optional<uid_t> AskSocketOwner(const tcp::endpoint& peer, const tcp::endpoint& us) {
#if defined(__linux__)
  const ip::address local = Unmapped(peer.address());
  const ip::address remote = Unmapped(us.address());
  if (local.is_v4() != remote.is_v4()) return std::nullopt;
  if (local.is_v6()) return AskOneSocket(AF_INET6, local, peer.port(), remote, us.port());
  if (auto owner = AskOneSocket(AF_INET, local, peer.port(), remote, us.port())) return owner;
  // A dual-stack client's socket, in its v4-mapped form.
  return AskOneSocket(AF_INET6, ip::make_address_v6(ip::v4_mapped, local.to_v4()), peer.port(),
                      ip::make_address_v6(ip::v4_mapped, remote.to_v4()), us.port());
#else
  (void)peer;
  (void)us;
  return std::nullopt;
#endif
}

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
  // The kernel looks the one socket up; reading the whole tables costs as much as the host has
  // sockets, and is left for when it has no answer.
  if (auto owner = AskSocketOwner(peer, us)) return owner;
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
