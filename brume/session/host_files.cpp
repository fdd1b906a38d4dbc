#include "brume/session/host_files.h"

#include <thread>

#include "kernel/base/native_text.h"

namespace brume::session {

IoResult<FileIdentity> publish_session_socket(SessionFiles& files) {
  if (auto moved = files.move_bind_to_socket(); !moved) return moved.error();
  return files.socket_path_identity();
}

namespace {

// True when the lock path still names the held lock file, or names nothing while the held file's
// identity cannot be read either; otherwise the lock is taken again on a new file.
bool lock_still_held(SessionFiles& files) {
  auto held = files.held_lock_identity();
  auto at_path = files.lock_path_identity();
  if (held && at_path && held.value() == at_path.value()) return true;
  if (!held && !at_path) return true;
  return files.retake_lock();
}

}  // namespace

std::shared_ptr<HostListener> repair_session_paths(SessionFiles& files, FileIdentity& socket_identity) {
  if (!files.make_directory_private() || !lock_still_held(files)) return nullptr;
  auto socket_now = files.socket_path_identity();
  if (socket_now && socket_now.value() == socket_identity) return nullptr;
  auto listener = files.bind_listener();
  if (!listener) return nullptr;
  auto published = publish_session_socket(files);
  if (!published) {
    files.remove_bind_file();
    return nullptr;
  }
  socket_identity = published.value();
  return listener.value();
}

void remove_published_socket(SessionFiles& files, const FileIdentity& socket_identity) {
  auto now_at_path = files.socket_path_identity();
  if (now_at_path && now_at_path.value() == socket_identity) files.remove_socket_file();
}

CommandStatus start_session(SessionHost& host, SessionFiles& files, FileIdentity& socket_identity, AgentLauncher& launcher,
                            const HostArgs& args, HookPoster poster) {
  ConsoleDimensions size = start_size(args);
  if (auto created = create_session_screen(host, size); !created) return created;
  auto listener = files.bind_listener();
  if (!listener) return start_error("cannot open the socket of the session: " + listener.error().text, "socket");
  auto started = launcher.start(args, size);
  if (!started) {
    files.remove_bind_file();
    return started.error();
  }
  host.info.created_at_ms = now_unix_ms();
  StartedConsole& agent = started.value();
  bool ok = start_session_threads(host, std::move(agent.input), std::move(agent.output), std::move(agent.wait),
                                  std::move(listener.value()), std::move(poster)) &&
            launcher.start_platform_threads(host.queue);
  auto published = ok ? publish_session_socket(files)
                      : IoResult<FileIdentity>(IoError{IoKind::Other, "a thread cannot be started"});
  if (!published) {
    if (host.acceptor_stop) host.acceptor_stop->store(true);
    launcher.abandon();
    files.remove_bind_file();
    return start_error("cannot open the socket of the session: " + published.error().text, "socket");
  }
  socket_identity = published.value();
  fill_session_info(host, args, agent.cwd, agent.pid);
  return Done{};
}

CommandResult<bool> wait_for_session_lock(const std::function<IoResult<bool>()>& try_lock) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto taken = try_lock();
    if (!taken) return CommandError{"the supervisor has no session lock: " + taken.error().text, "lock", 0};
    if (taken.value()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

CommandResult<uint32_t> without_lock(const CommandResult<bool>& taken) {
  if (!taken) return taken.error();
  return uint32_t(0);
}

CommandResult<uint32_t> serve_session(std::unique_ptr<SessionHost> host, FileBackedHost& back_end, AgentLauncher& launcher,
                                      const HostArgs& args, CommandStatus ready, HookPoster poster) {
  const auto variable = quill::util::EnvironmentVariable("BRUME_SESSION_PATH_CHECK_MS");
  host->path_check_interval_ms = path_check_interval_ms(args.path_check_ms, variable ? variable->c_str() : nullptr);
  SessionFiles& files = back_end.files();
  CommandStatus started =
      ready ? start_session(*host, files, back_end.socket_identity, launcher, args, std::move(poster)) : ready;
  if (!started) {
    files.record_start_failure(started.error().message + " (" + started.error().code + ")");
    files.close_lock();
    return started.error();
  }
  run_session(std::move(host));
  return uint32_t(0);
}

}  // namespace brume::session
