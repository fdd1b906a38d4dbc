#include "brume/session/host_loop.h"

#include <algorithm>
#include <thread>

#include "brume/session/named_thread.h"

namespace brume::session {

namespace event {
using ClientConnected = ClientConnectedTo<HostConnection>;
}  // namespace event

using namespace std::chrono_literals;

enum class ClientRole { Fresh, Attached, HookRequester };

struct SessionHost::Client {
  uint64_t id = 0;
  WriterQueue::Sender writer;
  Bytes receive_buffer;
  std::shared_ptr<HostConnection> connection;
  std::shared_ptr<std::atomic<bool>> writer_done;
  bool closed = false;
  ClientRole role = ClientRole::Fresh;
};

struct SessionHost::PendingHook {
  Time deadline;
  ReplySlotRef slot;
};

struct SessionHost::Outcome {
  enum Kind { Event, OutputBlock, OutputEnd, Deadline } kind;
  HostEvent event;
  Bytes block;
};

namespace {

EncodedFrame encoded(const SessionFrame& frame) {
  auto bytes = frame_encode(frame);
  if (!bytes) return nullptr;
  return std::make_shared<const Bytes>(std::move(bytes.value()));
}

constexpr size_t kBlockTarget = 65536;
constexpr size_t kSnapshotPiece = 1048576;

}  // namespace

ConsoleDimensions start_size(const HostArgs& args) {
  if (args.cols == 0 || args.rows == 0) return {};
  return {args.cols, args.rows};
}

SessionHost::SessionHost(Clock& session_clock, std::unique_ptr<HostBackEnd> back_end)
    : clock(session_clock), platform(std::move(back_end)) {}

SessionHost::~SessionHost() = default;

uint32_t SessionHost::session_host_loop() {
  next_path_check_ = clock.now() + std::chrono::milliseconds(path_check_interval_ms);
  for (;;) {
    Outcome outcome = take_outcome(pass_deadline());
    Time now = clock.now();
    handle(outcome, now);
    if (drain_deadline_ && now >= *drain_deadline_) finish_agent_output(now);
    std::shared_ptr<HostListener> republished;
    if (now >= next_path_check_) {
      republished = platform->check_session_paths();
      next_path_check_ = now + std::chrono::milliseconds(path_check_interval_ms);
    }
    expire_hook_requests(now);
    if (phase_ == Phase::Lingering && phase_deadline_ && now >= *phase_deadline_) end_code_ = agent_exit_code_;
    if (phase_ == Phase::Stopping && phase_deadline_ && now >= *phase_deadline_) {
      platform->terminate_agent();
      phase_deadline_.reset();
    }
    if (republished) {
      if (auto stop = start_acceptor(std::move(republished), queue)) {
        if (acceptor_stop) acceptor_stop->store(true);
        acceptor_stop = *stop;
      }
    }
    if (end_code_) return *end_code_;
  }
}

SessionHost::Time SessionHost::pass_deadline() const {
  Time deadline = next_path_check_;
  if (phase_deadline_ && (phase_ == Phase::Stopping || phase_ == Phase::Lingering))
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
      while (out.block.size() < kBlockTarget && !queue->output_chunks.empty()) {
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
          if (take_client_frames(e.id, std::move(e.bytes), now) && phase_ == Phase::Lingering)
            end_code_ = agent_exit_code_;
          remove_closed_clients();
        } else if constexpr (std::is_same_v<E, event::ClientClosed>) {
          drop_client(e.id);
        } else if constexpr (std::is_same_v<E, event::AgentExited>) {
          agent_exited(e.code, now);
        } else if constexpr (std::is_same_v<E, event::AgentWaitFailed>) {
          end_code_ = 1;
        } else if constexpr (std::is_same_v<E, event::StopSignal>) {
          request_stop(now);
        }
      },
      outcome.event);
}

void SessionHost::agent_exited(uint32_t code, Time now) {
  if (phase_ == Phase::Exited || phase_ == Phase::Lingering) return;
  platform->terminate_agent();
  stop_requested_ = phase_ == Phase::Stopping;
  agent_exit_code_ = code;
  phase_ = Phase::Exited;
  phase_deadline_.reset();
  platform->close_console();
  if (output_seen_end_) finish_agent_output(now);
  else drain_deadline_ = now + 2s;
}

void SessionHost::request_stop(Time now) {
  if (phase_ == Phase::Stopping || phase_ == Phase::Exited) return;
  if (phase_ == Phase::Lingering) {
    end_code_ = agent_exit_code_;
    return;
  }
  platform->close_console();
  phase_ = Phase::Stopping;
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
  if (phase_ != Phase::Exited) return;
  info.child_pid.reset();
  bool attached = std::any_of(clients_.begin(), clients_.end(),
                              [](const Client& c) { return !c.closed && c.role == ClientRole::Attached; });
  if (!stop_requested_ && !attached) {
    phase_ = Phase::Lingering;
    phase_deadline_ = now + 5s;
  } else {
    end_code_ = agent_exit_code_;
  }
}

// ---- clients ----

void SessionHost::accept_client(std::shared_ptr<HostConnection> connection) {
  if (!connection->peer_is_this_user()) return;  // only this user's processes are served
  uint64_t client_id = next_client_id_++;
  auto [sender, receiver] = WriterQueue::make(1024);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto shared_receiver = std::make_shared<WriterQueue::Receiver>(std::move(receiver));
  bool writer = start_named_thread("client-writer", [connection, shared_receiver, done] {
    while (auto frame = shared_receiver->receive()) {
      if (!*frame || !connection->send_all((*frame)->data(), (*frame)->size())) break;
    }
    // Dropping the receiving end closes the queue for every sender.
    auto gone = std::move(*shared_receiver);
    done->store(true);
  });
  if (!writer) return;
  Client client;
  client.id = client_id;
  client.writer = std::move(sender);
  client.connection = connection;
  client.writer_done = done;
  auto info_frame = encoded(frame::InfoFrame{info});
  if (!info_frame) return;
  send_to_client(client, info_frame);
  clients_.push_back(std::move(client));
  auto events = queue;
  auto console_input = input;
  bool reader = start_named_thread("client-reader", [connection, client_id, events, console_input] {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      console_input->wait_for_space();
      auto n = connection->receive(buffer.data(), buffer.size());
      if (!n || n.value() == 0) break;
      push_session_event(*events, event::ClientBytes{client_id, Bytes(buffer.begin(), buffer.begin() + long(n.value()))});
    }
    push_session_event(*events, event::ClientClosed{client_id});
  });
  if (!reader) drop_client(client_id);
}

SessionHost::Client* SessionHost::find_client(uint64_t client_id) {
  for (auto& c : clients_)
    if (c.id == client_id) return &c;
  return nullptr;
}

bool SessionHost::take_client_frames(uint64_t client_id, Bytes bytes, Time now) {
  Client* client = find_client(client_id);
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
      attach_client(*client);
      became_attached = became_attached || client->role == ClientRole::Attached;
    } else if (auto* in = std::get_if<frame::Input>(&frame)) {
      if (client->role != ClientRole::HookRequester && agent_runs()) input->send(std::move(in->bytes));
    } else if (auto* resize = std::get_if<frame::Resize>(&frame)) {
      if (client->role != ClientRole::HookRequester && apply_client_size(resize->cols, resize->rows) && agent_runs())
        platform->redraw_console();
    } else if (auto* hook = std::get_if<frame::Hook>(&frame)) {
      if (client->role != ClientRole::Fresh) {
        close_client(*client);
        continue;
      }
      take_hook_request(*client, *hook, now);
    } else if (std::holds_alternative<frame::Stop>(frame)) {
      if (client->role != ClientRole::HookRequester) request_stop(now);
    }
  }
  return became_attached;
}

// The screen as it stands, in pieces of at most 1 MiB, then live output.
void SessionHost::attach_client(Client& client) {
  Bytes snapshot = screen->snapshot();
  for (size_t at = 0; at < snapshot.size() && !client.closed; at += kSnapshotPiece) {
    size_t end = std::min(snapshot.size(), at + kSnapshotPiece);
    auto piece = encoded(frame::Output{Bytes(snapshot.begin() + long(at), snapshot.begin() + long(end))});
    if (!piece) close_client(client);
    else send_to_client(client, piece);
  }
  if (client.closed) return;
  client.role = ClientRole::Attached;
  if (agent_runs()) platform->redraw_console();
  if (delivery) (void)delivery->send(RetryNow{});
}

void SessionHost::take_hook_request(Client& client, frame::Hook& hook, Time now) {
  client.role = ClientRole::HookRequester;
  auto slot = std::make_shared<ReplySlot>();
  slot->sender = client.writer;
  auto wait = std::chrono::milliseconds(std::min<uint64_t>(hook.target.wait_ms, 60000));
  pending_hooks_.push_back({now + wait, slot});
  if (!delivery ||
      delivery->send(DeliveryRequest{std::move(hook.target), std::move(hook.body), slot}) != SendResult::Sent)
    answer_reply_slot(slot, {frame::AnswerStatus::Dropped, {}});
}

void SessionHost::send_to_client(Client& client, const EncodedFrame& frame) {
  if (client.closed) return;
  if (client.writer.send(frame) != SendResult::Sent) close_client(client);
}

void SessionHost::close_client(Client& client) {
  client.closed = true;
  client.connection->shutdown();
}

void SessionHost::remove_closed_clients() {
  std::erase_if(clients_, [](const Client& c) { return c.closed; });
}

void SessionHost::drop_client(uint64_t client_id) {
  if (auto* client = find_client(client_id)) close_client(*client);
  remove_closed_clients();
}

bool SessionHost::apply_client_size(uint16_t cols, uint16_t rows) {
  if (cols == 0 || rows == 0) return false;
  if (ConsoleDimensions{cols, rows} == last_size) return false;
  platform->resize_console(cols, rows);
  if (!screen->resize(cols, rows)) return false;
  last_size = {cols, rows};
  return true;
}

void SessionHost::expire_hook_requests(Time now) {
  for (auto& hook : pending_hooks_)
    if (hook.deadline <= now) answer_reply_slot(hook.slot, {frame::AnswerStatus::Pending, {}});
  std::erase_if(pending_hooks_, [](const PendingHook& hook) { return reply_slot_answered(hook.slot); });
}

// ---- the end ----

namespace {

// The end sequence looks every 5 ms, for at most its 2 seconds.
void wait_flag(const std::shared_ptr<std::atomic<bool>>& flag, Clock::time_point deadline, Clock& clock) {
  while (!flag->load() && clock.now() < deadline) std::this_thread::sleep_for(5ms);
}

}  // namespace

void SessionHost::end_sequence(uint32_t code) {
  Time deadline = clock.now() + 2s;
  if (delivery) (void)delivery->send(FinishBy{deadline});
  delivery.reset();
  if (auto exit_frame = encoded(frame::Exit{code}))
    for (auto& client : clients_) send_to_client(client, exit_frame);
  platform->remove_published_socket();
  std::vector<std::shared_ptr<std::atomic<bool>>> writers;
  for (auto& client : clients_) writers.push_back(client.writer_done);
  clients_.clear();
  wait_flag(delivery_done, deadline, clock);
  for (auto& hook : pending_hooks_) answer_reply_slot(hook.slot, {frame::AnswerStatus::Dropped, {}});
  pending_hooks_.clear();
  for (auto& writer : writers) wait_flag(writer, deadline, clock);
  platform->release_agent();
  screen.reset();
  platform->release_lock();
  if (acceptor_stop) acceptor_stop->store(true);
}

void run_session(std::unique_ptr<SessionHost> host) {
  uint32_t code = host->session_host_loop();
  host->end_sequence(code);
  // The threads that are not joined still hold parts of the session; the process ends soon after.
  static auto* kept_hosts = new std::vector<SessionHost*>;
  kept_hosts->push_back(host.release());
}

// ---- start-up ----

CommandStatus create_session_screen(SessionHost& host, ConsoleDimensions size) {
  auto library = load_screen_library();
  if (!library) return start_error(library.error().text, "screen_library");
  auto screen = Screen::create(library.value(), size.cols, size.rows);
  if (!screen) return start_error(screen.error().text, "screen_library");
  host.screen = std::make_unique<ScreenFeed>(std::move(screen.value()));
  host.last_size = size;
  return Done{};
}

namespace {

void console_writer_main(ConsoleInput& input, ConsoleEnd& pipe) {
  Bytes chunk;
  while (input.receive(chunk)) {
    size_t done = 0;
    while (done < chunk.size()) {
      auto n = pipe.write(chunk.data() + done, chunk.size() - done);
      if (!n || n.value() == 0) return;
      done += n.value();
    }
  }
}

void console_reader_main(HostEventQueue& queue, ConsoleInput& input, ConsoleEnd& pipe) {
  std::vector<uint8_t> buffer(65536);
  bool answered = false;
  for (;;) {
    auto n = pipe.read(buffer.data(), buffer.size());
    if (!n || n.value() == 0) break;
    Bytes chunk(buffer.begin(), buffer.begin() + long(n.value()));
    if (!answered && chunk.size() >= 3 && take_device_attributes_request(chunk)) {
      answered = true;
      input.send(kDeviceAttributesAnswer);
      if (chunk.empty()) continue;
    }
    std::unique_lock lock(queue.mutex);
    queue.space.wait(lock, [&] { return queue.output_chunks.size() < kOutputChunksWaiting || queue.discard; });
    if (queue.discard) continue;
    queue.output_chunks.push_back(std::move(chunk));
    lock.unlock();
    queue.work.notify_one();
  }
  input.remove_sender();
  {
    std::lock_guard guard(queue.mutex);
    queue.output_ended = true;
  }
  queue.work.notify_one();
}

}  // namespace

std::optional<StopFlag> start_acceptor(std::shared_ptr<HostListener> listener, std::shared_ptr<HostEventQueue> queue) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  bool started = start_named_thread("accept", [stop, listener = std::move(listener), queue]() mutable {
    while (!stop->load()) {
      auto ready = listener->wait_for_client(100ms);
      if (!ready) break;
      if (!ready.value()) continue;
      auto accepted = listener->accept();
      if (accepted) push_session_event(*queue, event::ClientConnected{std::move(accepted.value())});
    }
    listener.reset();
  });
  if (!started) return std::nullopt;
  return stop;
}

bool start_session_threads(SessionHost& host, std::unique_ptr<ConsoleEnd> input_end, std::unique_ptr<ConsoleEnd> output_end,
                           AgentWait wait, std::shared_ptr<HostListener> listener, HookPoster poster) {
  auto queue = host.queue;
  auto input = host.input;
  input->add_sender();  // the session loop's
  input->add_sender();  // "console-reader"'s, for its one answer
  std::shared_ptr<ConsoleEnd> writer_end = std::move(input_end), reader_end = std::move(output_end);
  if (!start_named_thread("console-writer", [input, writer_end]() mutable {
        console_writer_main(*input, *writer_end);
        input->reader_ended();
        writer_end.reset();
      }))
    return false;
  if (!start_named_thread("console-reader", [queue, input, reader_end]() mutable {
        console_reader_main(*queue, *input, *reader_end);
        reader_end.reset();
      }))
    return false;
  if (!start_named_thread("agent-exit", [queue, wait = std::move(wait)] {
        auto code = wait();
        if (code) push_session_event(*queue, event::AgentExited{*code});
        else push_session_event(*queue, event::AgentWaitFailed{});
      }))
    return false;
  auto acceptor = start_acceptor(std::move(listener), queue);
  if (!acceptor) return false;
  host.acceptor_stop = *acceptor;
  auto [delivery_sender, delivery_receiver] = DeliveryChannel::make();
  auto shared_delivery = std::make_shared<DeliveryChannel::Receiver>(std::move(delivery_receiver));
  uint64_t id_prefix = host.info.created_at_ms;
  auto delivery_done = host.delivery_done;
  if (!start_named_thread("hook-delivery", [shared_delivery, id_prefix, delivery_done, poster = std::move(poster)] {
        hook_delivery_worker(std::move(*shared_delivery), id_prefix, steady_clock(), poster);
        delivery_done->store(true);
      }))
    return false;
  host.delivery = std::move(delivery_sender);
  return true;
}

void fill_session_info(SessionHost& host, const HostArgs& args, const std::string& cwd, int32_t agent_pid) {
  host.info.id = args.id;
  host.info.protocol_version = PROTOCOL_VERSION;
  for (const auto& item : args.command) host.info.cmd.push_back(to_display_text(item));
  host.info.cwd = to_display_text(cwd);
  host.info.child_pid = agent_pid;
  host.info.owner = args.owner;
  host.info.launch_session = args.launch_session;
  host.info.hooks = true;
}

}  // namespace brume::session
