/*
 * Runs a listening peer socket as a host channel. A reader thread moves requests and log entries
 * out of the server's queues into channel events; an event gives each request a conn number, sends
 * it to the owner as x-brume-ide/peerRequest, and workers then write the queued lines and the
 * final reply, one at a time per conn. The conn table and the closing flag sit in PeerContext,
 * which events and job completions receive, while the registry has its own mutex because
 * peer_close searches it by URI. Closing can start in several places, so its steps may repeat.
 */
#include "brume/ide/peers/peer_channel.h"

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <deque>
#include <future>

#include "brume/ide/host/channel_host.h"
#include "brume/ide/json/reader.h"
#include "brume/ide/peers/peer_io.h"
#include "brume/ide/root/private_commands.h"

namespace brume::peers {

using host::ChannelRequest;
using host::Effects;
using host::Event;
using host::HostResponse;
using host::RootCommandContext;
using host::RootCommandOutcome;
using host::SavedRequest;
using host::Step;
using json::Value;

namespace {

// Must match what next_channel_uri builds for the kind "peer", or peer_close would refuse the URIs
// that peer_open hands out.
constexpr const char* kPeerUriPrefix = "x-brume-ide:/peer/";

// One write queued for a conn. A line has `text` and `send`; the final output has no `send`, and
// no `text` when the owner gave no reply, in which case the connection ends without a line.
struct PeerOutput {
  bool final = false;
  std::optional<std::string> text;
  std::unique_ptr<SavedRequest> send;  // the peerSend to answer, for a line
};

// A request whose connection is still held. `busy` is true while a worker has one of its outputs,
// which keeps the lines in queue order and stops two workers from writing at once.
struct PeerConn {
  std::deque<PeerOutput> outputs;
  std::shared_ptr<PendingPeerRequest> request;
  // Set once the owner's response is in, even a failed one. The conn then stays in the table until
  // its final output is done, but takes no more calls.
  bool answered = false;
  bool busy = false;
};

// What subscribers see. An action changes `closed` alone; the other fields keep the values
// peer_open gave them.
struct PeerState {
  std::string path;
  bool legacy = false;
  bool check_ancestry = false;
  bool closed = false;
};

struct PeerAction {
  bool closed = true;
};

// Stops the server and leaves the registry when the channel goes, however it goes.
struct ServerGuard {
  std::shared_ptr<PeerSocketServer> server;
  std::shared_ptr<PeerRegistryEntry> entry;
  ServerGuard() = default;
  // Moving empties the source, so the temporary contexts left behind while peer_open hands the
  // context over do not close the live server.
  ServerGuard(ServerGuard&& other) noexcept : server(std::move(other.server)), entry(std::move(other.entry)) {}
  // Assigning over a guard would let go of its server without closing it, so that is ruled out.
  ServerGuard& operator=(ServerGuard&&) = delete;
  ~ServerGuard() {
    if (server) close_peer_socket(server);
    if (entry) PeerRegistry::get().remove(entry.get());
  }
};

// Belongs to the channel's turn; workers get copies of the pointers they need instead. `guard` is
// declared first and so destroyed last, after the conns.
struct PeerContext {
  ServerGuard guard;
  std::shared_ptr<PeerSocketServer> server;
  std::shared_ptr<PeerRegistryEntry> entry;
  uint64_t owner = 0;
  // The last number given out. Numbers start at 1 and are not reused, so a late callback cannot
  // hit a newer conn.
  uint64_t next_conn = 0;
  std::map<uint64_t, PeerConn> conns;
  // Makes close_self act once and keeps batch_event from taking further requests.
  bool closing = false;
};

struct PeerEffect {};

struct PeerKind {
  using Action = PeerAction;
  using State = PeerState;
  using Context = PeerContext;
  using Effect = PeerEffect;
  static host::Verdict<PeerKind> reduce(Context&, const State& s, const Action& a);
  static void apply(State& s, const Action& a) { s.closed = a.closed; }
  static std::variant<Value, std::string> serialize_action(const Action& a);
  static std::variant<Value, std::string> serialize_state(const State& s);
  static void run_effect(const Effect&, Context&, Effects<PeerKind>&) {}
  static void close_hook(Context& ctx, Effects<PeerKind>&);
  static Event<PeerKind> on_dispatch(std::unique_ptr<host::ReplySlot> slot);
  static Event<PeerKind> on_request(ChannelRequest request);
  static Event<PeerKind> on_subscribed(uint64_t);
  static Event<PeerKind> on_unsubscribed(uint64_t);
};
using PeerChannel = host::ChannelHost<PeerKind>;
using PeerEffects = Effects<PeerKind>;

void add_log(PeerEffects& fx, int level, std::string category, std::string message) {
  fx.add(Step<PeerKind>{typename Step<PeerKind>::Log{std::move(category), std::move(message), level}});
}

// The saved request moves into the step, so it can be answered only once.
void add_reply(PeerEffects& fx, std::unique_ptr<SavedRequest> request, bool is_error, Value payload) {
  fx.add(Step<PeerKind>{typename Step<PeerKind>::Reply{is_error, std::move(payload), std::move(request)}});
}

// Runs `work` on a worker; `done` gets its value on the channel's turn, or the panic's text.
template <class T>
void add_blocking(PeerEffects& fx, std::function<T()> work,
                  std::function<void(PeerContext&, PeerEffects&, std::optional<T>, const std::string& panic)> done) {
  // The job has two halves: this lambda runs `work` on the worker, and the event it returns runs
  // `done` with the context. Both are mutable because they move `done` and the value onward.
  fx.add(Step<PeerKind>{typename Step<PeerKind>::Job{[work = std::move(work), done = std::move(done)]() mutable -> Event<PeerKind> {
    std::optional<T> value;
    std::string panic;
    try {
      value = work();
    } catch (...) {
      panic = host::panic_text(std::current_exception());
    }
    return [done = std::move(done), value = std::move(value), panic](PeerContext& ctx, PeerEffects& fx) mutable {
      // Only an empty optional means a panic. A `work` that returns false still has a value, so a
      // line that was not written is answered with false, not with an error.
      if (value) return done(ctx, fx, std::move(value), panic);
      add_log(fx, 3, "panic", "A blocking job panicked: " + panic);
      // `done` runs after a panic too; otherwise the request would stay unanswered and its conn
      // busy for good.
      done(ctx, fx, std::nullopt, panic);
    };
  }}});
}

void deliver(PeerContext& ctx, PeerEffects& fx, uint64_t conn);

// The channel closes itself: the server stops, the registry forgets it and subscribers hear of it.
void close_self(PeerContext& ctx, PeerEffects& fx) {
  // The reader's end event and the event of peer_close can both arrive; the second one stops here.
  if (ctx.closing) return;
  ctx.closing = true;
  close_peer_socket(ctx.server);
  PeerRegistry::get().remove(ctx.entry.get());
  fx.add(Step<PeerKind>{typename Step<PeerKind>::Dispatch{PeerAction{true}, nullptr, {}}});
}

// An absent and a null `reply` both give none, whereas an empty string is a reply and is written
// as a blank line. A json::Fault passes to the caller.
std::optional<std::string> read_peer_reply(const Value& result) {
  std::optional<std::string> reply;
  json::read_record(result, "struct PeerReply", {{"reply", false, [&](const Value& v) {
                                                    if (!v.is_null()) reply = std::string(json::read_string_member(v));
                                                  }}});
  return reply;
}

void take_request(PeerContext& ctx, PeerEffects& fx, std::shared_ptr<PendingPeerRequest> request) {
  const uint64_t conn = ++ctx.next_conn;
  // Built before `request` is moved into the table entry below, because the line and the protocol
  // are read from it.
  Value params = json::object({{"conn", conn},
                               {"line", request->request},
                               {"protocol", request->legacy ? "legacy" : "v2"}});
  PeerConn entry;
  entry.request = std::move(request);
  // The entry goes in before the request is sent, since the owner's peerSend and peerIdentity look
  // the conn up by its number.
  ctx.conns.emplace(conn, std::move(entry));
  fx.add(Step<PeerKind>{typename Step<PeerKind>::Request{
      "x-brume-ide/peerRequest",
      [conn](PeerContext& ctx, PeerEffects& fx, HostResponse response) {
        // Stays empty when there is no response, an error response or one that does not decode.
        // Each of these ends the connection without a reply line.
        std::optional<std::string> reply;
        if (response && !response->first) {
          try {
            reply = read_peer_reply(response->second);
          } catch (const json::Fault& fault) {
            add_log(fx, 2, "peer", "the result of x-brume-ide/peerRequest does not decode: " + fault.text());
          }
        }
        auto it = ctx.conns.find(conn);
        // close_hook may have cleared the table while the owner was thinking.
        if (it == ctx.conns.end()) return;
        it->second.answered = true;
        // Queued behind the lines already waiting, so these still go out before the final reply.
        it->second.outputs.push_back(PeerOutput{true, std::move(reply), nullptr});
        deliver(ctx, fx, conn);
      },
      ctx.owner, std::move(params)}});
}

// Starts the next output of a conn unless one is under way. With two quick peerSends, the first
// sets `busy` and starts a job, the second only queues, and the completion of the first calls
// deliver again to write it.
void deliver(PeerContext& ctx, PeerEffects& fx, uint64_t conn) {
  auto it = ctx.conns.find(conn);
  if (it == ctx.conns.end() || it->second.busy || it->second.outputs.empty()) return;
  PeerConn& c = it->second;
  c.busy = true;
  // Shared because std::function needs copyable captures and PeerOutput holds a unique_ptr; the
  // worker and the completion also both use it.
  auto output = std::make_shared<PeerOutput>(std::move(c.outputs.front()));
  c.outputs.pop_front();
  // The worker's own reference keeps the pending request alive even if the conn is erased
  // meanwhile.
  auto request = c.request;
  if (!output->final) {
    add_blocking<bool>(
        fx,
        [request, output] { return peer_connection_alive(*request) && peer_write_line(*request, *output->text); },
        [conn, output](PeerContext& ctx, PeerEffects& fx, std::optional<bool> written, const std::string& panic) {
          if (written) {
            add_reply(fx, std::move(output->send), false, Value(*written));
          } else {
            add_reply(fx, std::move(output->send), true, host::rpc_error_host_panicked(panic));
          }
          // The sender has its answer by now, whether or not the conn still exists. `busy` must be
          // cleared before deliver, which would otherwise return at once.
          if (auto it = ctx.conns.find(conn); it != ctx.conns.end()) it->second.busy = false;
          deliver(ctx, fx, conn);
        });
    return;
  }
  // The final output. Its completion erases the conn instead of clearing `busy`, which loses
  // nothing: `answered` has kept other lines from being queued behind it.
  add_blocking<bool>(
      fx,
      [request, output] {
        // The reply is skipped when there is none, when the server has closed or when the peer has
        // gone; the handle is released in all three cases.
        if (output->text && !request->server->closed.load() && peer_connection_alive(*request)) {
          peer_write_line(*request, *output->text);
        }
        // Finished: releasing the handle ends the connection.
        std::lock_guard lock(request->handle_mutex);
        request->handle.reset();
        return true;
      },
      [conn](PeerContext& ctx, PeerEffects&, std::optional<bool>, const std::string&) { ctx.conns.erase(conn); });
}

struct ConnParams {
  uint64_t conn = 0;
  std::string line;
};

// Reads the parameters of all three conn methods; `line` is asked for only with `with_line`.
// Throws json::Fault when they do not fit.
ConnParams read_conn_params(const Value& params, bool with_line) {
  ConnParams p;
  std::vector<json::Field> fields{{"conn", true, [&](const Value& v) { p.conn = json::read_u64_member(v); }}};
  if (with_line) fields.push_back({"line", true, [&](const Value& v) { p.line = std::string(json::read_string_member(v)); }});
  json::read_record(params, with_line ? "struct PeerSendParams" : "struct ConnParams", fields);
  return p;
}

// The same answer serves a number never given out, a finished conn and one whose response has
// already come.
Value unknown_conn(uint64_t conn) {
  return host::rpc_error(-32008, "unknownConn", "the channel has no conn " + std::to_string(conn) + " that waits for its response");
}

// Serves the owner's calls about a conn. peerConnected is answered on this turn, while peerSend
// and peerIdentity are answered from the completion of a worker's job.
void handle_request(PeerContext& ctx, PeerEffects& fx, ChannelRequest& r) {
  const bool send = r.method == "x-brume-ide/peerSend";
  // Unknown methods are refused first, so their parameters are not judged.
  if (!send && r.method != "x-brume-ide/peerConnected" && r.method != "x-brume-ide/peerIdentity") {
    return add_reply(fx, std::move(r.reply), true, host::rpc_error_unknown_method(r.method));
  }
  ConnParams p;
  try {
    p = read_conn_params(r.params, send);
  } catch (const json::Fault& fault) {
    return add_reply(fx, std::move(r.reply), true, host::rpc_error_bad_params(fault.text()));
  }
  auto it = ctx.conns.find(p.conn);
  if (it == ctx.conns.end() || it->second.answered) return add_reply(fx, std::move(r.reply), true, unknown_conn(p.conn));
  PeerConn& c = it->second;
  if (send) {
    // The saved request travels with the line, and deliver's completion answers it with whether
    // the line was written.
    c.outputs.push_back(PeerOutput{false, std::move(p.line), std::move(r.reply)});
    return deliver(ctx, fx, p.conn);
  }
  if (r.method == "x-brume-ide/peerConnected") {
    return add_reply(fx, std::move(r.reply), false, Value(peer_connection_alive(*c.request)));
  }
  auto request = c.request;
  // The same wrapping as in deliver: a unique_ptr alone cannot be captured in a std::function.
  auto reply = std::make_shared<std::unique_ptr<SavedRequest>>(std::move(r.reply));
  // Goes straight to a worker, not through the output queue, so the identity may be answered
  // before lines sent earlier.
  add_blocking<Value>(
      fx,
      [request] {
        // The log callback holds its own reference to the server, so it does not depend on the
        // request for it.
        auto server = request->server;
        return identity_json(read_peer_identity_once(*request, [server](const std::string& text) {
          post_peer_log(*server, 0, text);
        }));
      },
      [reply](PeerContext&, PeerEffects& fx, std::optional<Value> identity, const std::string& panic) {
        if (identity) return add_reply(fx, std::move(*reply), false, std::move(*identity));
        add_reply(fx, std::move(*reply), true, host::rpc_error_host_panicked(panic));
      });
}

// An action that would leave `closed` as it is gets a null answer and is not accepted, so a
// repeated close makes no second change.
host::Verdict<PeerKind> PeerKind::reduce(Context&, const State& s, const Action& a) {
  if (s.closed == a.closed) return host::Verdict<PeerKind>::answer(Value());
  return host::Verdict<PeerKind>::accept({a}, {}, Value());
}
std::variant<Value, std::string> PeerKind::serialize_action(const Action& a) {
  return json::object({{"closed", a.closed}, {"type", "x-brume-ide/peerClosedChanged"}});
}
// Also used by peer_open for the snapshot, so the opener sees the same shape as other readers of
// the state.
std::variant<Value, std::string> PeerKind::serialize_state(const State& s) {
  return json::object({{"checkAncestry", s.check_ancestry}, {"closed", s.closed}, {"legacy", s.legacy}, {"path", s.path}});
}
// Repeats the cleanup of close_self without dispatching an action. Clearing the conns makes later
// completions find nothing; a running worker still has its own reference to the request.
void PeerKind::close_hook(Context& ctx, Effects<PeerKind>&) {
  ctx.closing = true;
  close_peer_socket(ctx.server);
  PeerRegistry::get().remove(ctx.entry.get());
  ctx.conns.clear();
}
// Actions that arrive here are not applied: a slot not yet fired gets "unknownAction".
Event<PeerKind> PeerKind::on_dispatch(std::unique_ptr<host::ReplySlot> slot) {
  return [slot = std::move(slot)](Context&, Effects<PeerKind>&) mutable {
    if (slot && !slot->fired()) slot->fire(host::IntentOutcome{true, "unknownAction", {}});
  };
}
// The event owns the request and is mutable because handle_request moves the reply out of it.
Event<PeerKind> PeerKind::on_request(ChannelRequest request) {
  return [request = std::move(request)](Context& ctx, Effects<PeerKind>& fx) mutable { handle_request(ctx, fx, request); };
}
Event<PeerKind> PeerKind::on_subscribed(uint64_t) {
  return [](Context&, Effects<PeerKind>&) {};
}
Event<PeerKind> PeerKind::on_unsubscribed(uint64_t) {
  return [](Context&, Effects<PeerKind>&) {};
}

// What the reader thread hands the channel in one event.
struct ReaderBatch {
  std::shared_ptr<PendingPeerRequest> request;
  std::deque<PeerLogEntry> logs;
  uint64_t dropped = 0;
  // Set only when the server is closed and nothing is left to hand over, so an end batch has no
  // request and no logs.
  bool end = false;
};

// Logs come first, so an entry posted before a request was taken is not reported after it. A
// request that arrives during closing is let go.
Event<PeerKind> batch_event(std::shared_ptr<ReaderBatch> batch) {
  return [batch](PeerContext& ctx, PeerEffects& fx) {
    for (auto& entry : batch->logs) add_log(fx, entry.level, "peer", entry.text);
    if (batch->dropped > 0) {
      add_log(fx, 2, "peer", "The local peer socket dropped " + std::to_string(batch->dropped) + " log entries");
    }
    if (batch->end) return close_self(ctx, fx);
    if (batch->request && !ctx.closing) take_request(ctx, fx, std::move(batch->request));
  };
}

// Holds the channel weakly, so that the thread does not keep it alive, and locks it anew for each
// batch.
void reader_loop(const std::weak_ptr<PeerChannel>& weak, const std::shared_ptr<PeerSocketServer>& server) {
  try {
    for (;;) {
      auto batch = std::make_shared<ReaderBatch>();
      {
        std::unique_lock lock(server->mutex);
        server->event_signal.wait(lock, [&] {
          return !server->pending.empty() || !server->logs.empty() || server->dropped_logs > 0 || server->closed.load();
        });
        // One request per batch, with all logs so far. If the server closes with two requests and
        // one log waiting, the batches are: first request and log, second request, end.
        if (!server->pending.empty()) {
          batch->request = std::move(server->pending.front());
          server->pending.pop_front();
        } else if (server->logs.empty() && server->dropped_logs == 0) {
          // With both queues empty and no drops, the wait can only have ended because `closed` is
          // set.
          batch->end = true;
        }
        batch->logs.swap(server->logs);
        batch->dropped = std::exchange(server->dropped_logs, 0);
      }
      // Read now, because the batch is moved away in the next step.
      const bool end = batch->end;
      auto channel = weak.lock();
      // Without a channel to take the event nobody can serve the peers, so the server is closed
      // from here.
      if (!channel || !channel->queue_event(batch_event(std::move(batch)))) {
        close_peer_socket(server);
        return;
      }
      if (end) return;
    }
  } catch (...) {
    const std::string text = "The local peer socket " + server->path() + " closes, because its reader thread panicked: " +
                             host::panic_text(std::current_exception());
    if (auto channel = weak.lock()) {
      // Queued so that the log entry and the close happen on the channel's turn. The server is
      // closed below even when the channel is gone.
      channel->queue_event([text](PeerContext& ctx, PeerEffects& fx) {
        add_log(fx, 2, "peer", text);
        close_self(ctx, fx);
      });
    }
    close_peer_socket(server);
  }
}

// Wants the prefix and at least one digit, and nothing else: "x-brume-ide:/peer/12" passes,
// "x-brume-ide:/peer/" and "x-brume-ide:/peer/12a" do not.
bool is_peer_uri(const std::string& uri) {
  const std::string prefix = kPeerUriPrefix;
  if (uri.size() <= prefix.size() || uri.compare(0, prefix.size(), prefix) != 0) return false;
  return uri.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

}  // namespace

// Never destroyed, so threads that still run at exit can use it.
PeerRegistry& PeerRegistry::get() {
  static auto* registry = new PeerRegistry;
  return *registry;
}

void PeerRegistry::add(const std::shared_ptr<PeerRegistryEntry>& entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
}

// Compares by pointer, and an entry already gone is no error; the repeated closings rely on this.
void PeerRegistry::remove(const PeerRegistryEntry* entry) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e.get() == entry; });
}

// Returns a shared reference, so the entry stays valid for the caller even if it is removed right
// after the lock is released.
std::shared_ptr<PeerRegistryEntry> PeerRegistry::find(const std::string& uri) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (e->uri == uri) return e;
  }
  return nullptr;
}

// Takes the host-state lock itself; peer_open therefore calls it outside its own locked block.
std::string next_channel_uri(host::Host& host, const std::string& kind) {
  std::lock_guard lock(host.state_mutex);
  return "x-brume-ide:/" + kind + "/" + std::to_string(++host.state.kind_counters[kind]);
}

std::optional<Value> subscribe_opener(host::Host& host, const std::shared_ptr<host::Connection>& c, const std::string& uri,
                                      Value state) {
  // The check, the subscription and the reading of server_seq share one lock, so `fromSeq` belongs
  // to the moment the subscription begins.
  std::lock_guard lock(host.state_mutex);
  if (!host.state.connections.count(c->id)) return std::nullopt;
  host::subscription_register(*c, uri);
  return json::object({{"channel", uri},
                       {"snapshot", json::object({{"fromSeq", host.state.server_seq},
                                                  {"resource", uri},
                                                  {"state", std::move(state)}})}});
}

// Opens the socket first, then builds the channel, subscribes the opener, registers the entry and
// starts the reader. Once the socket is open, the early returns must go through `gone` to close
// it.
RootCommandOutcome peer_open(RootCommandContext& context) {
  std::string path;
  std::optional<SocketOptions> options;
  try {
    json::read_record(context.params, "struct PeerOpenParams",
                      {{"path", true, [&](const Value& v) { path = std::string(json::read_string_member(v)); }},
                       {"spec", true, [&](const Value& v) { options = read_socket_options(v); }}});
  } catch (const json::Fault& fault) {
    return RootCommandOutcome::error(host::rpc_error_bad_params(fault.text()));
  }
  // Dereferencing `options` relies on "spec" being a required member, so that a successful read
  // has set it.
  auto opened = open_peer_socket(path, *options);
  if (auto* e = std::get_if<core::IoError>(&opened)) return RootCommandOutcome::error(root::io_error_reply(*e, path));
  auto server = std::get<std::shared_ptr<PeerSocketServer>>(std::move(opened));
  auto& host = *context.host;
  const auto gone = [&] {
    close_peer_socket(server);
    return RootCommandOutcome::error(host::rpc_error(-32008, "closed", "the connection is closed"));
  };
  {
    // Spares building a channel for a connection that has already closed; subscribe_opener checks
    // again, since it may close in between.
    std::lock_guard lock(host.state_mutex);
    if (!host.state.connections.count(context.connection_id)) return gone();
  }
  const std::string uri = next_channel_uri(host, "peer");
  auto entry = std::make_shared<PeerRegistryEntry>();
  entry->uri = uri;
  entry->owner = context.connection_id;
  entry->server = server;
  PeerContext ctx;
  ctx.server = server;
  ctx.entry = entry;
  ctx.guard.server = server;
  ctx.guard.entry = entry;
  ctx.owner = context.connection_id;
  PeerState state{path, options->legacy, options->check_ancestry, false};
  auto channel = PeerChannel::open(context.host, context.connection, uri, std::move(ctx), state, true);
  // The channel's context owns the entry, so a strong pointer back to the channel in the entry or
  // its closure would form a cycle and keep both alive.
  std::weak_ptr<PeerChannel> weak = channel;
  entry->channel = channel;
  entry->close_on_turn = [weak](std::function<void()> done) {
    auto channel = weak.lock();
    // `done` is not called on this path, so a caller must not wait after false.
    if (!channel) return false;
    // `done` runs when the event runs or when the queue drops it unrun.
    struct Notice {
      std::function<void()> f;
      ~Notice() {
        if (f) f();
      }
    };
    auto notice = std::make_shared<Notice>();
    notice->f = std::move(done);
    // The event's copy of `notice` carries `done`: when the event is destroyed, run or not, the
    // destructor calls it.
    return channel->queue_event([notice](PeerContext& ctx, PeerEffects& fx) { close_self(ctx, fx); });
  };
  context.opened.push_back(channel);
  auto answer = subscribe_opener(host, context.connection, uri, std::get<Value>(PeerKind::serialize_state(state)));
  if (!answer) return gone();
  // Must precede the reader thread, whose end event could otherwise remove the entry before it is
  // added and leave it in the registry.
  PeerRegistry::get().add(entry);
  // A thread that does not start is no error of the command: the caller still gets its channel,
  // which then logs the reason and closes.
  if (auto error = host::start_thread("brume-peer-reader", [weak, server] { reader_loop(weak, server); })) {
    const std::string text = "The local peer socket " + path + " closes, because its reader thread does not start: " + *error;
    channel->queue_event([text](PeerContext& ctx, PeerEffects& fx) {
      add_log(fx, 2, "peer", text);
      close_self(ctx, fx);
    });
  }
  return RootCommandOutcome::result(std::move(*answer));
}

// Closes the server, then waits until the channel has had its turn. It must not run on that
// channel's own turn, or it would wait for itself.
RootCommandOutcome peer_close(RootCommandContext& context) {
  std::string socket;
  try {
    json::read_record(context.params, "struct PeerCloseParams",
                      {{"socket", true, [&](const Value& v) { socket = std::string(json::read_string_member(v)); }}});
  } catch (const json::Fault& fault) {
    return RootCommandOutcome::error(host::rpc_error_bad_params(fault.text()));
  }
  if (!is_peer_uri(socket)) {
    return RootCommandOutcome::error(
        host::rpc_error(-32602, "notPeerChannel", "x-brume-ide/peerClose: " + socket + " is no URI of a peer channel"));
  }
  auto entry = PeerRegistry::get().find(socket);
  // A well-formed URI without an entry counts as closed already, so closing twice succeeds.
  if (!entry) return RootCommandOutcome::result(Value(json::Object{}));
  // Another connection's channel is reported as unknown, not as forbidden.
  if (entry->owner != context.connection_id) {
    return RootCommandOutcome::error(host::rpc_error(-32008, "unknownChannel", "no channel is named " + socket));
  }
  close_peer_socket(entry->server);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // Waits only if the event was queued; a dropped event also fulfils the promise, through Notice.
  if (entry->close_on_turn([done] { done->set_value(); })) finished.wait();
  return RootCommandOutcome::result(Value(json::Object{}));
}

}  // namespace brume::peers
