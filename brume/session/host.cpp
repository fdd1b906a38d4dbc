#include "brume/session/host.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "brume/session/agent_command.h"
#include "brume/session/hook_delivery.h"
#include "brume/session/screen.h"
#include "brume/session/session_dir.h"
#include "brume/session/session_events.h"
#include "brume/session/session_socket.h"
#include "kernel/base/utf8.h"

namespace brume::session {

namespace event {
using ClientConnected = ClientConnectedTo<Socket>;
}  // namespace event
using SessionEvent = SessionEventOf<Socket>;
using SessionEventQueue = SessionEventQueueOf<Socket>;

namespace {

using namespace std::chrono_literals;
using Time = Clock::time_point;

struct PathIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const PathIdentity&) const = default;
};

IoResult<PathIdentity> path_identity(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno_error(errno);
  return PathIdentity{st.st_dev, st.st_ino};
}

IoResult<PathIdentity> file_identity(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return errno_error(errno);
  return PathIdentity{st.st_dev, st.st_ino};
}

template <class F>
bool start_thread(const char* name, F body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::string to_display_text(const std::string& bytes) {
  if (quill::util::IsValidUtf8(bytes)) return bytes;
  std::string out;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    size_t n = quill::util::Utf8SequenceLength(rest);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  return out;
}

IoResult<Socket> bind_session_listener(const std::string& dir, const std::string& id) {
  std::string bind_path = session_bind_path(dir, id);
  if (unlink(bind_path.c_str()) != 0 && errno != ENOENT) return errno_error(errno);
  return listen_unix_socket(bind_path);
}

IoResult<PathIdentity> publish_session_socket(const std::string& dir, const std::string& id) {
  if (rename(session_bind_path(dir, id).c_str(), session_socket_path(dir, id).c_str()) != 0) return errno_error(errno);
  return path_identity(session_socket_path(dir, id));
}

using StopFlag = std::shared_ptr<std::atomic<bool>>;

StopFlag start_acceptor(Socket listener, std::shared_ptr<SessionEventQueue> queue, bool& started) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto shared_listener = std::make_shared<Socket>(std::move(listener));
  started = start_thread("accept", [stop, shared_listener, queue] {
    while (!stop->load()) {
      auto ready = poll_listener(shared_listener->fd(), 100ms);
      if (!ready) return;
      if (ready.value() != PollResult::Ready) continue;
      auto accepted = accept_connection(shared_listener->fd());
      if (accepted)
        push_session_event(*queue, event::ClientConnected{std::make_shared<Socket>(std::move(accepted.value()))});
    }
  });
  return stop;
}

enum class AgentPhase { Running, Stopping, Exited, Lingering };
enum class ClientRole { Fresh, Attached, HookRequester };

struct ClientConnection {
  uint64_t id = 0;
  WriterQueue::Sender writer;
  Bytes receive_buffer;
  std::shared_ptr<Socket> socket;
  std::shared_ptr<std::atomic<bool>> writer_done;
  bool closed = false;
  ClientRole role = ClientRole::Fresh;
};

struct PendingHook {
  Time deadline;
  ReplySlotRef slot;
};

struct Size {
  uint16_t cols, rows;
  bool operator==(const Size&) const = default;
};

class SessionHost {
 public:
  explicit SessionHost(Clock& session_clock) : clock(session_clock) {}
  Clock& clock;
  Info info;
  std::string dir, id;
  std::unique_ptr<ScreenFeed> screen;
  StopFlag acceptor_stop;
  PathIdentity socket_identity;
  LockFile lock_file;
  AgentProcess agent;
  std::shared_ptr<ConsoleSlot> console;
  std::shared_ptr<ConsoleSize> console_size = std::make_shared<ConsoleSize>();
  std::shared_ptr<ConsoleInput> input = std::make_shared<ConsoleInput>();
  std::shared_ptr<SessionEventQueue> queue = std::make_shared<SessionEventQueue>();
  std::optional<DeliveryChannel::Sender> delivery;
  std::shared_ptr<std::atomic<bool>> delivery_done = std::make_shared<std::atomic<bool>>(false);
  Size last_size{80, 24};
  uint64_t path_check_interval_ms = 60000;

  uint32_t session_host_loop();
  void end_sequence(uint32_t code);

 private:
  struct Outcome {
    enum Kind { Event, OutputBlock, OutputEnd, Deadline } kind;
    SessionEvent event;
    Bytes block;
  };

  Time pass_deadline() const;
  Outcome take_outcome(Time deadline);
  void handle(Outcome& outcome, Time now);
  void finish_agent_output(Time now);
  void request_stop(Time now);
  std::optional<Socket> check_session_paths();

  void accept_client(std::shared_ptr<Socket> socket);
  bool take_client_frames(uint64_t client_id, Bytes bytes, Time now);
  void send_to_client(ClientConnection& client, const EncodedFrame& frame);
  void close_client(ClientConnection& client);
  void remove_closed_clients();
  void drop_client(uint64_t client_id);
  bool apply_client_size(uint16_t cols, uint16_t rows);
  void expire_hook_requests(Time now);
  ClientConnection* find_client(uint64_t client_id);
  bool agent_runs() const { return phase_ == AgentPhase::Running || phase_ == AgentPhase::Stopping; }

  std::vector<ClientConnection> clients_;
  uint64_t next_client_id_ = 0;
  std::vector<PendingHook> pending_hooks_;
  AgentPhase phase_ = AgentPhase::Running;
  std::optional<Time> phase_deadline_;
  bool stop_requested_ = false;
  uint32_t agent_exit_code_ = 0;
  bool output_seen_end_ = false;
  std::optional<Time> drain_deadline_;
  Time next_path_check_{};
  std::optional<uint32_t> end_code_;
  std::vector<std::shared_ptr<std::atomic<bool>>> kept_writers_;
};

EncodedFrame encoded(const SessionFrame& frame) {
  auto bytes = frame_encode(frame);
  if (!bytes) return nullptr;
  return std::make_shared<const Bytes>(std::move(bytes.value()));
}

uint32_t SessionHost::session_host_loop() {
  next_path_check_ = clock.now() + std::chrono::milliseconds(path_check_interval_ms);
  for (;;) {
    Outcome outcome = take_outcome(pass_deadline());
    Time now = clock.now();
    handle(outcome, now);
    if (drain_deadline_ && now >= *drain_deadline_) finish_agent_output(now);
    std::optional<Socket> republished;
    if (now >= next_path_check_) {
      republished = check_session_paths();
      next_path_check_ = now + std::chrono::milliseconds(path_check_interval_ms);
    }
    expire_hook_requests(now);
    if (phase_ == AgentPhase::Lingering && phase_deadline_ && now >= *phase_deadline_) end_code_ = agent_exit_code_;
    if (phase_ == AgentPhase::Stopping && phase_deadline_ && now >= *phase_deadline_) {
      terminate_agent(agent);
      phase_deadline_.reset();
    }
    if (republished) {
      bool started = false;
      auto stop = start_acceptor(std::move(*republished), queue, started);
      if (started) {
        acceptor_stop->store(true);
        acceptor_stop = stop;
      }
    }
    if (end_code_) return *end_code_;
  }
}

Time SessionHost::pass_deadline() const {
  Time deadline = next_path_check_;
  if (phase_deadline_ && (phase_ == AgentPhase::Stopping || phase_ == AgentPhase::Lingering))
    deadline = std::min(deadline, *phase_deadline_);
  for (const auto& hook : pending_hooks_) deadline = std::min(deadline, hook.deadline);
  if (drain_deadline_) deadline = std::min(deadline, *drain_deadline_);
  return deadline;
}

SessionHost::Outcome SessionHost::take_outcome(Time deadline) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    if (!queue->queued_events.empty()) {
      Outcome out{Outcome::Event, std::move(queue->queued_events.front()), {}};
      queue->queued_events.pop_front();
      return out;
    }
    if (!queue->output_chunks.empty()) {
      Outcome out{Outcome::OutputBlock, event::AgentWaitFailed{}, std::move(queue->output_chunks.front())};
      queue->output_chunks.pop_front();
      while (out.block.size() < 65536 && !queue->output_chunks.empty()) {
        auto& next = queue->output_chunks.front();
        out.block.insert(out.block.end(), next.begin(), next.end());
        queue->output_chunks.pop_front();
      }
      lock.unlock();
      queue->space.notify_all();
      return out;
    }
    if (queue->output_ended && !queue->end_reported) {
      queue->end_reported = true;
      return Outcome{Outcome::OutputEnd, event::AgentWaitFailed{}, {}};
    }
    if (clock.now() >= deadline) return Outcome{Outcome::Deadline, event::AgentWaitFailed{}, {}};
    clock.wait_until(lock, queue->work, deadline, [&] {
      return !queue->queued_events.empty() || !queue->output_chunks.empty() ||
             (queue->output_ended && !queue->end_reported);
    });
  }
}

void SessionHost::handle(Outcome& outcome, Time now) {
  switch (outcome.kind) {
    case Outcome::Deadline: return;
    case Outcome::OutputBlock: {
      auto block = std::make_shared<const Bytes>(std::move(outcome.block));
      screen->feed(block);
      auto frame = encoded(frame::Output{*block});
      if (frame)
        for (auto& client : clients_)
          if (client.role == ClientRole::Attached) send_to_client(client, frame);
      remove_closed_clients();
      return;
    }
    case Outcome::OutputEnd:
      output_seen_end_ = true;
      if (drain_deadline_) finish_agent_output(now);
      return;
    case Outcome::Event: break;
  }
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::ClientConnected>) {
          accept_client(std::move(e.socket));
        } else if constexpr (std::is_same_v<E, event::ClientBytes>) {
          if (take_client_frames(e.id, std::move(e.bytes), now) && phase_ == AgentPhase::Lingering)
            end_code_ = agent_exit_code_;
          remove_closed_clients();
        } else if constexpr (std::is_same_v<E, event::ClientClosed>) {
          drop_client(e.id);
        } else if constexpr (std::is_same_v<E, event::AgentExited>) {
          if (phase_ == AgentPhase::Exited || phase_ == AgentPhase::Lingering) return;
          terminate_agent(agent);
          stop_requested_ = phase_ == AgentPhase::Stopping;
          agent_exit_code_ = e.code;
          phase_ = AgentPhase::Exited;
          phase_deadline_.reset();
          close_console(*console);
          if (output_seen_end_) finish_agent_output(now);
          else drain_deadline_ = now + 2s;
        } else if constexpr (std::is_same_v<E, event::AgentWaitFailed>) {
          end_code_ = 1;
        } else if constexpr (std::is_same_v<E, event::StopSignal>) {
          request_stop(now);
        }
      },
      outcome.event);
}

void SessionHost::request_stop(Time now) {
  if (phase_ == AgentPhase::Stopping || phase_ == AgentPhase::Exited) return;
  if (phase_ == AgentPhase::Lingering) {
    end_code_ = agent_exit_code_;
    return;
  }
  close_console(*console);
  phase_ = AgentPhase::Stopping;
  phase_deadline_ = now + 5s;
}

void SessionHost::finish_agent_output(Time now) {
  drain_deadline_.reset();
  {
    std::lock_guard guard(queue->mutex);
    queue->discard = true;
    queue->output_chunks.clear();
  }
  queue->space.notify_all();
  if (phase_ != AgentPhase::Exited) return;
  info.child_pid.reset();
  bool attached = std::any_of(clients_.begin(), clients_.end(),
                              [](const ClientConnection& c) { return !c.closed && c.role == ClientRole::Attached; });
  if (!stop_requested_ && !attached) {
    phase_ = AgentPhase::Lingering;
    phase_deadline_ = now + 5s;
  } else {
    end_code_ = agent_exit_code_;
  }
}

std::optional<Socket> SessionHost::check_session_paths() {
  if (!make_private_directory(dir)) return std::nullopt;
  auto held = file_identity(lock_file.fd());
  auto at_path = path_identity(session_lock_path(dir, id));
  bool same_lock = held && at_path && held.value() == at_path.value();
  if (!same_lock && (held || at_path)) {
    auto reopened = open_session_lock_file(dir, id);
    if (!reopened) return std::nullopt;
    auto attempt = try_lock_file(reopened.value());
    if (!attempt || attempt.value() != LockAttempt::Taken) return std::nullopt;
    lock_file = std::move(reopened.value());
  }
  auto socket_now = path_identity(session_socket_path(dir, id));
  if (socket_now && socket_now.value() == socket_identity) return std::nullopt;
  auto listener = bind_session_listener(dir, id);
  if (!listener) return std::nullopt;
  auto published = publish_session_socket(dir, id);
  if (!published) {
    unlink(session_bind_path(dir, id).c_str());
    return std::nullopt;
  }
  socket_identity = published.value();
  return std::move(listener.value());
}

void SessionHost::accept_client(std::shared_ptr<Socket> socket) {
  auto peer = socket_peer_uid(socket->fd());
  if (!peer || peer.value() != geteuid()) return;  // only this user's processes are served
  uint64_t client_id = next_client_id_++;
  auto [sender, receiver] = WriterQueue::make(1024);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto shared_receiver = std::make_shared<WriterQueue::Receiver>(std::move(receiver));
  bool writer = start_thread("client-writer", [socket, shared_receiver, done] {
    while (auto frame = shared_receiver->receive()) {
      if (!*frame || !send_all(socket->fd(), (*frame)->data(), (*frame)->size())) break;
    }
    // Dropping the receiving end closes the queue for every sender.
    auto gone = std::move(*shared_receiver);
    done->store(true);
  });
  if (!writer) return;
  ClientConnection client;
  client.id = client_id;
  client.writer = std::move(sender);
  client.socket = socket;
  client.writer_done = done;
  auto info_frame = encoded(frame::InfoFrame{info});
  if (!info_frame) return;
  send_to_client(client, info_frame);
  clients_.push_back(std::move(client));
  auto events = queue;
  auto console_input = input;
  bool reader = start_thread("client-reader", [socket, client_id, events, console_input] {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      console_input->wait_for_space();
      auto n = socket_recv(socket->fd(), buffer.data(), buffer.size());
      if (!n || n.value() == 0) break;
      push_session_event(*events, event::ClientBytes{client_id, Bytes(buffer.begin(), buffer.begin() + long(n.value()))});
    }
    push_session_event(*events, event::ClientClosed{client_id});
  });
  if (!reader) drop_client(client_id);
}

ClientConnection* SessionHost::find_client(uint64_t client_id) {
  for (auto& c : clients_)
    if (c.id == client_id) return &c;
  return nullptr;
}

bool SessionHost::take_client_frames(uint64_t client_id, Bytes bytes, Time now) {
  ClientConnection* client = find_client(client_id);
  if (!client) return false;
  bool became_attached = false;
  client->receive_buffer.insert(client->receive_buffer.end(), bytes.begin(), bytes.end());
  while (!client->closed) {
    auto taken = frame_take_from_buffer(client->receive_buffer);
    if (!taken) {
      close_client(*client);
      break;
    }
    if (std::holds_alternative<NothingYet>(taken.value())) break;
    auto& frame = std::get<SessionFrame>(taken.value());
    if (auto* hello = std::get_if<frame::Hello>(&frame)) {
      if (hello->version != PROTOCOL_VERSION || client->role != ClientRole::Fresh) {
        close_client(*client);
        continue;
      }
      apply_client_size(hello->cols, hello->rows);
      Bytes snapshot = screen->snapshot();
      for (size_t at = 0; at < snapshot.size() && !client->closed; at += 1048576) {
        size_t end = std::min(snapshot.size(), at + 1048576);
        auto piece = encoded(frame::Output{Bytes(snapshot.begin() + long(at), snapshot.begin() + long(end))});
        if (!piece) close_client(*client);
        else send_to_client(*client, piece);
      }
      if (!client->closed) {
        client->role = ClientRole::Attached;
        became_attached = true;
        if (agent_runs()) redraw_console(console, console_size);
        if (delivery) (void)delivery->send(RetryNow{});
      }
    } else if (auto* in = std::get_if<frame::Input>(&frame)) {
      if (client->role != ClientRole::HookRequester && agent_runs()) input->send(std::move(in->bytes));
    } else if (auto* resize = std::get_if<frame::Resize>(&frame)) {
      if (client->role != ClientRole::HookRequester && apply_client_size(resize->cols, resize->rows) && agent_runs())
        redraw_console(console, console_size);
    } else if (auto* hook = std::get_if<frame::Hook>(&frame)) {
      if (client->role != ClientRole::Fresh) {
        close_client(*client);
        continue;
      }
      client->role = ClientRole::HookRequester;
      auto slot = std::make_shared<ReplySlot>();
      slot->sender = client->writer;
      auto wait = std::chrono::milliseconds(std::min<uint64_t>(hook->target.wait_ms, 60000));
      pending_hooks_.push_back({now + wait, slot});
      if (!delivery || delivery->send(DeliveryRequest{std::move(hook->target), std::move(hook->body), slot}) !=
                           SendResult::Sent)
        answer_reply_slot(slot, {frame::AnswerStatus::Dropped, {}});
    } else if (std::holds_alternative<frame::Stop>(frame)) {
      if (client->role != ClientRole::HookRequester) request_stop(now);
    }
  }
  return became_attached;
}

void SessionHost::send_to_client(ClientConnection& client, const EncodedFrame& frame) {
  if (client.closed) return;
  if (client.writer.send(frame) != SendResult::Sent) close_client(client);
}

void SessionHost::close_client(ClientConnection& client) {
  client.closed = true;
  socket_shutdown(client.socket->fd());
}

void SessionHost::remove_closed_clients() {
  std::erase_if(clients_, [](const ClientConnection& c) { return c.closed; });
}

void SessionHost::drop_client(uint64_t client_id) {
  if (auto* client = find_client(client_id)) close_client(*client);
  remove_closed_clients();
}

bool SessionHost::apply_client_size(uint16_t cols, uint16_t rows) {
  if (cols == 0 || rows == 0) return false;
  if (Size{cols, rows} == last_size) return false;
  {
    std::lock_guard guard(console_size->mutex);
    console_size->cols = cols;
    console_size->rows = rows;
  }
  (void)resize_console(*console, cols, rows);
  if (!screen->resize(cols, rows)) return false;
  last_size = {cols, rows};
  return true;
}

void SessionHost::expire_hook_requests(Time now) {
  for (auto& hook : pending_hooks_)
    if (hook.deadline <= now) answer_reply_slot(hook.slot, {frame::AnswerStatus::Pending, {}});
  std::erase_if(pending_hooks_, [](const PendingHook& hook) { return reply_slot_answered(hook.slot); });
}

void wait_flag(const std::shared_ptr<std::atomic<bool>>& flag, Time deadline, Clock& clock) {
  while (!flag->load() && clock.now() < deadline) std::this_thread::sleep_for(5ms);
}

void SessionHost::end_sequence(uint32_t code) {
  Time deadline = clock.now() + 2s;
  if (delivery) (void)delivery->send(FinishBy{deadline});
  delivery.reset();
  if (auto exit_frame = encoded(frame::Exit{code}))
    for (auto& client : clients_) send_to_client(client, exit_frame);
  auto now_at_path = path_identity(session_socket_path(dir, id));
  if (now_at_path && now_at_path.value() == socket_identity) unlink(session_socket_path(dir, id).c_str());
  for (auto& client : clients_) kept_writers_.push_back(client.writer_done);
  clients_.clear();
  wait_flag(delivery_done, deadline, clock);
  for (auto& hook : pending_hooks_) answer_reply_slot(hook.slot, {frame::AnswerStatus::Dropped, {}});
  pending_hooks_.clear();
  for (auto& writer : kept_writers_) wait_flag(writer, deadline, clock);
  terminate_agent(agent);
  screen.reset();
  lock_file.close();
  acceptor_stop->store(true);
}

// ---- start-up ----

CommandError start_error(std::string message, const char* code) { return {std::move(message), code, 0}; }

std::string joined_command(const std::vector<std::string>& command) {
  std::string out;
  for (const auto& item : command) {
    if (!out.empty()) out += ' ';
    out += to_display_text(item);
  }
  return out;
}

void block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool start_signal_thread(std::shared_ptr<SessionEventQueue> queue) {
  return start_thread("signals", [queue] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) return;
      if (sig == SIGTERM) push_session_event(*queue, event::StopSignal{});
    }
  });
}

CommandStatus supervisor_main(SessionHost& host, const HostArgs& args, mode_t agent_umask) {
  if (auto cleared = truncate_lock_file(host.lock_file); !cleared)
    return start_error("cannot clear the session lock: " + cleared.error().text, "lock");
  Size start = (args.cols == 0 || args.rows == 0) ? Size{80, 24} : Size{args.cols, args.rows};
  host.last_size = start;
  host.console_size->cols = start.cols;
  host.console_size->rows = start.rows;

  auto library = load_screen_library();
  if (!library) return start_error(library.error().text, "screen_library");
  auto screen = Screen::create(library.value(), start.cols, start.rows);
  if (!screen) return start_error(screen.error().text, "screen_library");
  host.screen = std::make_unique<ScreenFeed>(std::move(screen.value()));

  auto listener = bind_session_listener(host.dir, host.id);
  if (!listener) return start_error("cannot open the socket of the session: " + listener.error().text, "socket");

  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  auto env = agent_environment(process_environment(), host.id, host.dir);
  auto resolved = resolve_agent_command(args.command, env, cwd);
  IoResult<StartedAgent> started = resolved ? start_agent(resolved.value(), env, start.cols, start.rows, agent_umask)
                                            : IoResult<StartedAgent>(resolved.error());
  if (!started) {
    unlink(session_bind_path(host.dir, host.id).c_str());
    return start_error("cannot start `" + joined_command(args.command) + "`: " + started.error().text, "agent_start");
  }
  host.agent = started->process;
  host.console = started->slot;
  host.info.created_at_ms = now_unix_ms();

  auto queue = host.queue;
  auto input = host.input;
  int input_fd = started->input_fd, output_fd = started->output_fd;
  input->add_sender();  // the session loop's
  input->add_sender();  // "console-reader"'s, for its one answer
  auto [delivery_sender, delivery_receiver] = DeliveryChannel::make();
  host.delivery = std::move(delivery_sender);
  auto shared_delivery = std::make_shared<DeliveryChannel::Receiver>(std::move(delivery_receiver));
  AgentProcess agent = host.agent;
  uint64_t id_prefix = host.info.created_at_ms;
  auto delivery_done = host.delivery_done;

  bool ok = start_thread("console-writer", [input, input_fd] {
    Bytes chunk;
    while (input->receive(chunk)) {
      size_t done = 0;
      while (done < chunk.size()) {
        ssize_t n = write(input_fd, chunk.data() + done, chunk.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) goto end;
        done += size_t(n);
      }
    }
  end:
    input->reader_ended();
    close(input_fd);
  });
  ok = ok && start_thread("console-reader", [queue, input, output_fd] {
    std::vector<uint8_t> buffer(65536);
    bool answered = false;
    for (;;) {
      ssize_t n = read(output_fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      Bytes chunk(buffer.begin(), buffer.begin() + n);
      if (!answered && chunk.size() >= 3 && take_device_attributes_request(chunk)) {
        answered = true;
        input->send(kDeviceAttributesAnswer);
        if (chunk.empty()) continue;
      }
      std::unique_lock lock(queue->mutex);
      queue->space.wait(lock, [&] { return queue->output_chunks.size() < kOutputChunksWaiting || queue->discard; });
      if (queue->discard) continue;
      queue->output_chunks.push_back(std::move(chunk));
      lock.unlock();
      queue->work.notify_one();
    }
    input->remove_sender();
    {
      std::lock_guard guard(queue->mutex);
      queue->output_ended = true;
    }
    queue->work.notify_one();
    close(output_fd);
  });
  ok = ok && start_thread("agent-exit", [queue, agent] {
    auto code = wait_agent_exit(agent);
    if (code) push_session_event(*queue, event::AgentExited{*code});
    else push_session_event(*queue, event::AgentWaitFailed{});
  });
  bool acceptor_started = false;
  if (ok) host.acceptor_stop = start_acceptor(std::move(listener.value()), queue, acceptor_started);
  ok = ok && acceptor_started &&
       start_thread("hook-delivery", [shared_delivery, id_prefix, delivery_done] {
         hook_delivery_worker(std::move(*shared_delivery), id_prefix, steady_clock(),
                              [](const HookTarget& t, const Bytes& b, const ExtraHeaders& h, Clock::time_point d) {
                                return post_hook_event(t, b, h, d);
                              });
         delivery_done->store(true);
       });
  ok = ok && start_signal_thread(queue);
  IoResult<PathIdentity> published = ok ? publish_session_socket(host.dir, host.id)
                                        : IoResult<PathIdentity>(IoError{IoKind::Other, "a thread cannot be started"});
  if (!published) {
    if (host.acceptor_stop) host.acceptor_stop->store(true);
    terminate_agent(host.agent);
    unlink(session_bind_path(host.dir, host.id).c_str());
    return start_error("cannot open the socket of the session: " + published.error().text, "socket");
  }
  host.socket_identity = published.value();

  host.info.id = host.id;
  host.info.protocol_version = PROTOCOL_VERSION;
  for (const auto& item : args.command) host.info.cmd.push_back(to_display_text(item));
  host.info.cwd = to_display_text(cwd);
  host.info.child_pid = int32_t(host.agent.pid);
  host.info.owner = args.owner;
  host.info.launch_session = args.launch_session;
  host.info.hooks = true;
  return Done{};
}

}  // namespace

CommandResult<uint32_t> run_host(const std::optional<std::string>& session_dir_option, const HostArgs& args,
                                 Clock& clock) {
  // The supervisor's own files are private; the agent gets the umask `run` had.
  mode_t agent_umask = umask(077);
  block_stop_signals();
  become_subreaper();
  auto dir = ensure_session_dir(session_dir_option);
  if (!dir) return dir.error();
  auto lock = open_session_lock_file(dir.value(), args.id);
  if (!lock) return CommandError{"the supervisor has no session lock: " + lock.error().text, "lock", 0};
  auto deadline = std::chrono::steady_clock::now() + 2s;
  for (;;) {
    auto attempt = try_lock_file(lock.value());
    if (!attempt) return CommandError{"the supervisor has no session lock: " + attempt.error().text, "lock", 0};
    if (attempt.value() == LockAttempt::Taken) break;
    if (std::chrono::steady_clock::now() >= deadline) return uint32_t(0);
    std::this_thread::sleep_for(10ms);
  }
  auto host = std::make_unique<SessionHost>(clock);
  host->dir = dir.value();
  host->id = args.id;
  host->lock_file = std::move(lock.value());
  const char* variable = std::getenv("BRUME_SESSION_PATH_CHECK_MS");
  host->path_check_interval_ms = path_check_interval_ms(args.path_check_ms, variable);
  if (auto started = supervisor_main(*host, args, agent_umask); !started) {
    record_lock_reason(host->lock_file, started.error().message + " (" + started.error().code + ")");
    host->lock_file.close();
    return started.error();
  }
  uint32_t code = host->session_host_loop();
  host->end_sequence(code);
  // The threads that are not joined still hold parts of the session; the process ends here.
  static auto* kept_hosts = new std::vector<SessionHost*>;
  kept_hosts->push_back(host.release());
  return uint32_t(0);
}

}  // namespace brume::session
