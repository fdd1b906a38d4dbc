#include "ombrix/system/host_resolver.h"

#include <ares.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace ombrix::system {
namespace {

namespace ip = boost::asio::ip;

#ifdef _WIN32
using PolledSocket = WSAPOLLFD;
int PollSockets(PolledSocket* sockets, std::size_t count, int timeout_ms) {
  // WSAPoll refuses an empty set, where poll waits out the timeout: the timers alone are waiting.
  if (count == 0) {
    ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  return ::WSAPoll(sockets, static_cast<ULONG>(count), timeout_ms);
}
// WSAPoll is not interrupted by signals; its error is the socket layer's own.
bool PollWasInterrupted() { return false; }
std::string PollErrorText() { return "error " + std::to_string(::WSAGetLastError()); }
#else
using PolledSocket = pollfd;
int PollSockets(PolledSocket* sockets, std::size_t count, int timeout_ms) { return ::poll(sockets, count, timeout_ms); }
bool PollWasInterrupted() { return errno == EINTR; }
std::string PollErrorText() { return std::strerror(errno); }
#endif

void InitialiseLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int status = ares_library_init(ARES_LIB_INIT_ALL);
    if (status != ARES_SUCCESS) throw HostResolutionError(std::string("c-ares: ") + ares_strerror(status));
  });
}

struct Channel {
  ares_channel channel = nullptr;
  Channel() {
    const int status = ares_init(&channel);
    if (status != ARES_SUCCESS) throw HostResolutionError(std::string("c-ares: ") + ares_strerror(status));
  }
  ~Channel() { ares_destroy(channel); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
};

struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<ip::tcp::endpoint> endpoints;
};

void Collect(void* argument, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto& answer = *static_cast<Answer*>(argument);
  answer.done = true;
  answer.status = status;
  if (!result) return;
  for (auto* node = result->nodes; node; node = node->ai_next) {
    ip::tcp::endpoint endpoint;
    if (static_cast<std::size_t>(node->ai_addrlen) > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), node->ai_addr, node->ai_addrlen);
    endpoint.resize(node->ai_addrlen);
    answer.endpoints.push_back(endpoint);
  }
  ares_freeaddrinfo(result);
}

// Runs the channel's sockets and timers until the one query has its answer.
void RunUntilAnswered(ares_channel channel, const Answer& answer) {
  while (!answer.done) {
    std::array<ares_socket_t, ARES_GETSOCK_MAXNUM> sockets{};
    const int bits = ares_getsock(channel, sockets.data(), ARES_GETSOCK_MAXNUM);
    std::vector<PolledSocket> polled;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events) polled.push_back({sockets[i], events, 0});
    }
    timeval wait{};
    const timeval* left = ares_timeout(channel, nullptr, &wait);
    if (polled.empty() && !left) throw HostResolutionError("c-ares: no query in progress and no answer");
    const int timeout_ms = left ? static_cast<int>(left->tv_sec * 1000 + (left->tv_usec + 999) / 1000) : -1;
    const int ready = PollSockets(polled.data(), polled.size(), timeout_ms);
    if (ready < 0 && !PollWasInterrupted()) throw HostResolutionError("poll: " + PollErrorText());
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timers only
      continue;
    }
    for (const auto& entry : polled) {
      const bool readable = entry.revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = entry.revents & POLLOUT;
      if (readable || writable)
        ares_process_fd(channel, readable ? entry.fd : ARES_SOCKET_BAD, writable ? entry.fd : ARES_SOCKET_BAD);
    }
  }
}

std::vector<ip::tcp::endpoint> LookUp(const std::string& host, std::uint16_t port) {
  InitialiseLibrary();
  Channel channel;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // No service: c-ares 1.18 refuses port 0 (the listener's "any port"); the port is set below.
  Answer answer;
  ares_getaddrinfo(channel.channel, host.c_str(), nullptr, &hints, Collect, &answer);
  RunUntilAnswered(channel.channel, answer);
  if (answer.status == ARES_ENODATA) return {};
  if (answer.status != ARES_SUCCESS) throw HostResolutionError("could not resolve " + host + ": " + ares_strerror(answer.status));
  for (auto& endpoint : answer.endpoints) endpoint.port(port);
  return answer.endpoints;
}

}  // namespace

std::vector<ip::tcp::endpoint> ResolveHostAddresses(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  const auto address = ip::make_address(host, ec);
  if (!ec) return {ip::tcp::endpoint(address, port)};
  return LookUp(host, port);
}

std::vector<ip::tcp::endpoint> ResolveHost(const std::string& host, std::uint16_t port) {
  auto endpoints = ResolveHostAddresses(host, port);
  if (endpoints.empty()) throw HostResolutionError("could not resolve to any address");
  return endpoints;
}

}  // namespace ombrix::system
