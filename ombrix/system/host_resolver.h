#pragma once
// Host names to TCP endpoints in a static executable. glibc's getaddrinfo would load the host's NSS
// modules (mdns, systemd, sss...) into the process, a second C library beside the static one; here an
// address is parsed directly and a name goes to c-ares, which reads /etc/hosts and /etc/resolv.conf
// itself and asks the name servers over its own sockets.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrix::system {

class HostResolutionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The endpoints of `host` (an IPv4 or IPv6 address, "localhost", or a host name) with `port`, in the
// order the resolver gives them; never empty. Blocks until the name is resolved or the resolver gives
// up (run it on the blocking pool from a task). Throws HostResolutionError with the resolver's text.
std::vector<boost::asio::ip::tcp::endpoint> ResolveHost(const std::string& host, std::uint16_t port);
// The same, but a name that has no address gives an empty list instead of the error.
std::vector<boost::asio::ip::tcp::endpoint> ResolveHostAddresses(const std::string& host, std::uint16_t port);

}  // namespace ombrix::system
