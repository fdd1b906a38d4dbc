#pragma once
// The steps of the session probes that do not depend on the platform's sockets: which connect
// failures mean no supervisor, the errors of a probe, the listing loop and the wait for a peer to
// close. The POSIX and the Winsock probes both run them over their own sockets.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brume/session/errors.h"
#include "brume/session/session_records.h"

namespace brume::session::probe_steps {

// A socket file that nobody listens on, or none at all: no live supervisor.
inline bool means_no_supervisor(const IoError& error) {
  return error.kind == IoKind::NotFound || error.kind == IoKind::ConnectionRefused;
}

inline CommandError cannot_use(const std::string& socket_path, const IoError& error) {
  return {"cannot use " + socket_path + ": " + error.text, "socket", 0};
}

inline CommandError cannot_signal(int32_t pid, const IoError& error) {
  return {"cannot signal the supervisor " + std::to_string(pid) + ": " + error.text, "process", 0};
}

inline CommandError cannot_list(const std::string& dir, const IoError& error) {
  return {"cannot list " + dir + ": " + error.text, "session_dir", 0};
}

// Probes the ids one after another. connect(id) gives CommandResult<optional<socket>>, query(socket)
// Result<Info, std::string>; an id without a live supervisor is left out.
template <class Listing, class Connect, class Query>
Listing probe_ids(const std::vector<std::string>& ids, Connect&& connect, Query&& query) {
  Listing listing;
  for (const auto& id : ids) {
    auto sock = connect(id);
    if (!sock) {
      listing.unreadable.push_back({id, sock.error().message});
      continue;
    }
    if (!sock->has_value()) continue;
    auto info = query(**sock);
    if (info) listing.sessions.push_back(std::move(info.value()));
    else listing.unreadable.push_back({id, info.error()});
  }
  return listing;
}

// True when the peer closed before the deadline. set_limit(duration) gives an IoStatus, receive(buffer,
// size) an IoResult<size_t>; bytes that arrive are dropped.
template <class Clock, class SetLimit, class Receive>
bool wait_socket_closed(typename Clock::time_point deadline, SetLimit&& set_limit, Receive&& receive) {
  uint8_t buffer[4096];
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    if (!set_limit(std::chrono::nanoseconds(deadline - now))) return false;
    auto n = receive(buffer, sizeof buffer);
    if (n && n.value() == 0) return true;
    if (!n && n.error().kind != IoKind::WouldBlock && n.error().kind != IoKind::TimedOut) return true;
  }
}

}  // namespace brume::session::probe_steps
