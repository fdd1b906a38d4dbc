// Windows: connect, list and stop over the Winsock session sockets. The steps that do not touch
// the platform are the POSIX probes' own (probe_steps).

#include <winsock2.h>
#include <windows.h>

#include "brume/session/platform/windows/session_probes.h"

#include <thread>

#include "brume/session/platform/windows/session_dir.h"
#include "brume/session/platform/windows/session_files.h"
#include "brume/session/platform/windows_session_paths.h"
#include "brume/session/platform/windows_text.h"
#include "brume/session/probe_steps.h"
#include "brume/session/session_frames.h"

namespace brume::session::windows {

namespace {

using Clock = std::chrono::steady_clock;

CommandError socket_failure(const std::string& dir, const std::string& id, const IoError& error) {
  return probe_steps::cannot_use(windows_dir::session_socket_path(dir, id), error);
}

bool wait_socket_closed(SOCKET socket, Clock::time_point deadline) {
  return probe_steps::wait_socket_closed<Clock>(
      deadline, [socket](std::chrono::nanoseconds limit) { return set_read_timeout(socket, limit); },
      [socket](uint8_t* buffer, size_t size) { return socket_recv(socket, buffer, size); });
}

void send_stop(SOCKET socket) {
  auto bytes = frame_encode(frame::Stop{});
  if (bytes) (void)send_all(socket, bytes->data(), bytes->size());
}

CommandStatus wait_for_lock_release(const std::string& dir, const std::string& id, int32_t supervisor,
                                    Clock::time_point deadline) {
  for (;;) {
    auto lock = open_session_lock(dir, id);
    if (!lock) return lock.error();
    auto taken = try_session_lock(dir, id, lock.value());
    if (!taken) return taken.error();
    if (taken.value()) return remove_stale_socket(dir, id);
    auto sock = connect_session(dir, id);
    if (!sock) return sock.error();
    if (sock->has_value()) {
      auto peer = socket_peer_pid((*sock)->handle());
      if (peer && peer.value() != supervisor) return Done{};
    }
    if (Clock::now() >= deadline) return Done{};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

StopOutcome stop_outcome(const std::string& id, const std::optional<ProcessHandle>& agent) {
  if (agent && agent->alive()) return StopOutcome{id, StopResult::ChildSurvived, agent->pid()};
  return StopOutcome{id, StopResult::Stopped, std::nullopt};
}

CommandResult<std::optional<WinSocket>> connect_session(const std::string& dir, const std::string& id) {
  auto sock = connect_with_deadline(windows_dir::session_socket_path(dir, id), Clock::now() + std::chrono::seconds(1));
  if (sock) return std::optional<WinSocket>(std::move(sock.value()));
  if (probe_steps::means_no_supervisor(sock.error())) return std::optional<WinSocket>();
  return socket_failure(dir, id, sock.error());
}

CommandStatus remove_stale_socket(const std::string& dir, const std::string& id) {
  if (auto removed = remove_file(windows_dir::session_socket_path(dir, id)); !removed)
    return socket_failure(dir, id, removed.error());
  return Done{};
}

CommandResult<SessionListing> list_sessions(const std::optional<std::string>& option) {
  auto dir = existing_session_dir(option);
  if (!dir) return dir.error();
  if (!dir->has_value()) return SessionListing{};
  const std::string& path = **dir;
  auto ids = list_session_ids(path);
  if (!ids) return probe_steps::cannot_list(path, ids.error());
  return probe_steps::probe_ids<SessionListing>(
      ids.value(), [&](const std::string& id) { return connect_session(path, id); },
      [](const WinSocket& sock) { return query_session_info(sock.handle()); });
}

CommandResult<StopOutcome> stop_session(const std::optional<std::string>& option, const std::string& id,
                                        std::chrono::milliseconds grace) {
  auto dir = ensure_session_dir(option);
  if (!dir) return dir.error();
  auto connected = connect_session(dir.value(), id);
  if (!connected) return connected.error();
  if (!connected->has_value()) return StopOutcome{id, StopResult::Absent, std::nullopt};
  WinSocket sock = std::move(**connected);
  auto supervisor = socket_peer_pid(sock.handle());
  if (!supervisor) return socket_failure(dir.value(), id, supervisor.error());
  // The supervisor and the agent are held by handle from here on, so that a later termination or
  // check never reaches a process that took over an id.
  auto supervisor_pin = ProcessHandle::open_live(supervisor.value());
  std::optional<ProcessHandle> agent;
  if (auto info = query_session_info(sock.handle()); info && info->child_pid && *info->child_pid >= 0)
    agent = ProcessHandle::open_created_by(*info->child_pid, info->created_at_ms);
  send_stop(sock.handle());
  if (!wait_socket_closed(sock.handle(), Clock::now() + grace)) {
    if (supervisor_pin)
      if (auto killed = supervisor_pin->terminate(); !killed)
        return probe_steps::cannot_signal(supervisor.value(), killed.error());
    auto window = Clock::now() + std::chrono::seconds(2);
    wait_socket_closed(sock.handle(), window);
    if (auto released = wait_for_lock_release(dir.value(), id, supervisor.value(), window); !released)
      return released.error();
    if (agent) {
      agent->wait_exit(window);
      if (agent->alive()) (void)agent->terminate();
      agent->wait_exit(Clock::now() + std::chrono::seconds(2));
    }
  }
  return stop_outcome(id, agent);
}

}  // namespace brume::session::windows
