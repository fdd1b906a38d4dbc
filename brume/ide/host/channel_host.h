/*
 * Serializes what happens to one channel. Events enter through queue_event, run on the channel's
 * SerialQueue with mutex_ held, and put steps on steps_, which drain_steps empties before the lock
 * is let go. A dispatch step reduces an action against the published state, publishes the result
 * and adds follow-up steps; requests, jobs and timers leave the lock and come back later as new
 * events. Readers take the published state under a mutex of its own, so a snapshot does not wait
 * for a reduction. After close_job has set closed_, events that still arrive are dropped.
 */
#pragma once
// The reduction engine of a channel: one per channel, owning its state and turning everything that
// happens to the channel into steps run one at a time under the channel's lock. A kind supplies the
// actions, the state, the reducer and the effects:
//
//   struct MyKind {
//     using Action = ...; using State = ...; using Context = ...; using Effect = ...;
//     static Verdict<MyKind> reduce(Context&, const State&, const Action&);
//     static void apply(State&, const Action&);
//     static std::variant<Value, std::string> serialize_action(const Action&);   // value or error
//     static std::variant<Value, std::string> serialize_state(const State&);
//     static void run_effect(const Effect&, Context&, Effects<MyKind>&);
//     static void close_hook(Context&, Effects<MyKind>&);
//     // The events of the channel object's operations:
//     static Event<MyKind> on_dispatch(std::unique_ptr<ReplySlot>);
//     static Event<MyKind> on_request(ChannelRequest);
//     static Event<MyKind> on_subscribed(uint64_t connection_id);
//     static Event<MyKind> on_unsubscribed(uint64_t connection_id);
//   };

#include <deque>
#include <shared_mutex>

#include "brume/ide/host/host.h"
#include "brume/ide/host/once.h"

namespace brume::host {

template <class Kind>
class ChannelHost;
template <class Kind>
struct Effects;

template <class Kind>
using Event = Once<void(typename Kind::Context&, Effects<Kind>&)>;

// Accept changes the state and runs the effects, Answer replies with the result and leaves the
// state alone, Reject turns the reason into an error outcome.
template <class Kind>
struct Verdict {
  enum class Kind_ { Accept, Answer, Reject } kind = Kind_::Answer;
  std::vector<typename Kind::Action> actions;  // Accept
  std::vector<typename Kind::Effect> effects;  // Accept
  Value result;                                // Accept, Answer
  std::string reason;                          // Reject

  static Verdict accept(std::vector<typename Kind::Action> a, std::vector<typename Kind::Effect> e, Value r) {
    return Verdict{Kind_::Accept, std::move(a), std::move(e), std::move(r), {}};
  }
  static Verdict answer(Value r) { return Verdict{Kind_::Answer, {}, {}, std::move(r), {}}; }
  static Verdict reject(std::string why) { return Verdict{Kind_::Reject, {}, {}, {}, std::move(why)}; }
};

template <class Kind>
struct Step {
  using Context = typename Kind::Context;
  using Completion = Once<void(Context&, Effects<Kind>&, const IntentOutcome&)>;
  // An internal dispatch has neither a slot nor a completion, so a rejection of it reaches no one
  // unless it was logged as a panic or a serialization error.
  struct Dispatch {
    typename Kind::Action action;
    std::unique_ptr<ReplySlot> client;  // Client origin
    Completion write;                   // Write origin; neither: Internal
  };
  struct Reply {
    bool is_error = false;
    Value payload;
    std::unique_ptr<SavedRequest> request;
  };
  struct Request {
    std::string method;
    Once<void(Context&, Effects<Kind>&, HostResponse)> on_response;
    uint64_t connection_id = 0;
    Value params;
  };
  struct Job {
    Once<Event<Kind>()> work;  // runs on a worker without the channel lock
  };
  struct Timer {
    Event<Kind> event;
    std::chrono::nanoseconds delay{0};
  };
  struct Log {
    std::string category, message;
    int level = 3;  // debug 0, info 1, warn 2, error 3
  };
  std::variant<Dispatch, Reply, Request, Job, Timer, Log> body;
};

// Steps added here are only collected; they run after the hook that added them has returned.
template <class Kind>
struct Effects {
  std::vector<Step<Kind>> steps;
  std::shared_ptr<ChannelHost<Kind>> channel;
  void add(Step<Kind> step) { steps.push_back(std::move(step)); }
};

template <class Kind>
class ChannelHost : public Channel, public std::enable_shared_from_this<ChannelHost<Kind>> {
 public:
  using Action = typename Kind::Action;
  using State = typename Kind::State;
  using Context = typename Kind::Context;

  // Builds the channel, registers it under `uri` and subscribes the opening connection.
  static std::shared_ptr<ChannelHost> open(const std::shared_ptr<Host>& host, const std::shared_ptr<Connection>& c,
                                           std::string uri, Context context, State state, bool private_to_connection) {
    // The shared pointer must own the channel before registration, since subscribed and the other
    // entry points call shared_from_this.
    auto channel = std::shared_ptr<ChannelHost>(new ChannelHost(host, std::move(uri), std::move(context), std::move(state)));
    host_register_channel(*host, c, channel, private_to_connection);
    return channel;
  }

  // A channel released without a close (its queue was closed first) cancels its timers here.
  ~ChannelHost() override {
    if (auto host = host_.lock()) {
      for (auto& [number, id] : pending_timers_) host->timers()->cancel(id);
    }
  }

  std::shared_ptr<const std::string> uri() const override { return uri_; }

  std::variant<Value, std::string> snapshot() override {
    auto serialized = Kind::serialize_state(*published());
    if (auto* error = std::get_if<std::string>(&serialized)) {
      return "the state of " + *uri_ + " does not serialize: " + *error;
    }
    return std::get<Value>(std::move(serialized));
  }
  void dispatch(std::unique_ptr<ReplySlot> slot) override {
    queue_event(Kind::on_dispatch(std::move(slot)));
  }
  void request(ChannelRequest request) override {
    queue_event(Kind::on_request(std::move(request)));
  }
  void subscribed(uint64_t id) override { queue_event(Kind::on_subscribed(id)); }
  void unsubscribed(uint64_t id) override { queue_event(Kind::on_unsubscribed(id)); }
  // The close job holds the channel: the registry, which let it go just now, may have held the last
  // other reference.
  void closed() override {
    auto self = this->shared_from_this();
    queue_->add([self] { self->close_job(); });
  }

  // For tests: the jobs waiting on the channel's queue.
  size_t waiting_jobs() { return queue_->waiting(); }

  // The lock covers just the pointer copy. A State is not changed once published but replaced, so
  // the caller may go on reading its copy while a newer one takes over.
  std::shared_ptr<const State> published() const {
    std::shared_lock lock(published_mutex_);
    return state_;
  }

  // Puts the event on the channel's job queue; false when the channel is closed.
  bool queue_event(Event<Kind> event) {
    // The job captures a pointer to the event, so a copy of the job does not need a copy of the
    // event.
    auto boxed = std::make_shared<Event<Kind>>(std::move(event));
    auto self = this->shared_from_this();
    return queue_->add([self, boxed] {
      std::lock_guard lock(self->mutex_);
      self->post_event_locked(std::move(*boxed));
    });
  }

  // Channel lock held.
  void post_event_locked(Event<Kind> event) {
    // Catches events and timers that were queued before close_job but run after it.
    if (closed_) return;
    auto steps = run_guarded("an event", [&](Context& ctx, Effects<Kind>& fx) { event(ctx, fx); });
    for (auto& s : steps) steps_.push_back(std::move(s));
    drain_steps();
  }

  // Logs "<label> of <uri> panicked: <text>" to the subscribers and gives the rejection text.
  std::string panic_report(std::string_view label, const std::string& text) {
    channel_log("panic", std::string(label) + " of " + *uri_ + " panicked: " + text);
    return "panic: " + text;
  }

  void channel_log(std::string_view category, const std::string& message) {
    if (auto host = host_.lock()) log_to_subscribers(*host, *uri_, "error", category, message);
  }

 private:
  ChannelHost(const std::shared_ptr<Host>& host, std::string uri, Context context, State state)
      : uri_(std::make_shared<const std::string>(std::move(uri))),
        host_(host),
        queue_(std::make_shared<SerialQueue>(host->pool())),
        state_(std::make_shared<const State>(std::move(state))),
        context_(std::move(context)) {}

  // Gives back the steps the closure added. If it throws, the steps added before the throw are
  // kept and a log step is put after them, so the exception does not reach the queue.
  template <class F>
  std::vector<Step<Kind>> run_guarded(std::string_view label, F&& closure) {
    Effects<Kind> fx{{}, this->shared_from_this()};
    try {
      closure(context_, fx);
    } catch (...) {
      fx.add(Step<Kind>{typename Step<Kind>::Log{
          "panic", std::string(label) + " of " + *uri_ + " panicked: " + panic_text(std::current_exception()), 3}});
    }
    return std::move(fx.steps);
  }

  // Walks backwards to keep the order: steps A, B pushed before a waiting C give A, B, C.
  void push_front(std::vector<Step<Kind>> steps) {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) steps_.push_front(std::move(*it));
  }

  // A loop and not recursion: run puts follow-up steps at the front, so the consequences of one
  // step finish before the next step of the same event, however long the chain.
  void drain_steps() {
    while (!steps_.empty()) {
      Step<Kind> step = std::move(steps_.front());
      steps_.pop_front();
      if (!host_.lock()) continue;  // the host is gone: dropped unrun
      std::visit([&](auto& body) { run(body); }, step.body);
    }
  }

  // Reduces, applies and publishes in that order; each stage may set rejection, which skips the
  // later ones. Whatever the result, the client slot is answered and the completion runs.
  void run(typename Step<Kind>::Dispatch& d) {
    auto current = published();
    std::optional<std::string> rejection;
    Verdict<Kind> verdict;
    try {
      verdict = Kind::reduce(context_, *current, d.action);
    } catch (...) {
      rejection = panic_report("the reduction", panic_text(std::current_exception()));
    }
    using V = typename Verdict<Kind>::Kind_;
    IntentOutcome outcome;
    std::vector<Step<Kind>> follow;
    if (!rejection && verdict.kind == V::Reject) rejection = verdict.reason;
    if (!rejection && verdict.kind == V::Answer) outcome = IntentOutcome{false, {}, verdict.result};
    if (!rejection && verdict.kind == V::Accept) {
      std::optional<State> copy;
      try {
        // The actions go to a private copy, so if the third of four throws, the published state
        // still has none of them. Changes that reduce made to the context are not undone.
        copy.emplace(*current);
        for (const Action& a : verdict.actions) Kind::apply(*copy, a);
      } catch (...) {
        rejection = panic_report("the apply", panic_text(std::current_exception()));
      }
      std::vector<Value> serialized;
      // All actions are serialized before any is published: one failure rejects the whole verdict,
      // and subscribers never see part of it.
      for (size_t i = 0; !rejection && i < verdict.actions.size(); ++i) {
        auto v = Kind::serialize_action(verdict.actions[i]);
        if (auto* error = std::get_if<std::string>(&v)) {
          const std::string text = "An action of " + *uri_ + " does not serialize: " + *error;
          channel_log("channel", text);
          rejection = "internal: " + text;
        } else {
          serialized.push_back(std::get<Value>(std::move(v)));
        }
      }
      auto host = host_.lock();
      if (!rejection && !host) rejection = "closed";
      if (!rejection) {
        auto next = std::make_shared<const State>(std::move(*copy));
        // The callback holds next by reference and must run before this call returns. It swaps the
        // state under the exclusive lock, so published() gives the old state or the new one, never
        // a mix.
        host_publish_actions(*host, *uri_, serialized, d.client.get(), verdict.result, [&] {
          std::unique_lock lock(published_mutex_);
          state_ = next;
        });
        outcome = IntentOutcome{false, {}, verdict.result};
        for (auto& effect : verdict.effects) {
          auto steps = run_guarded("an effect", [&](Context& ctx, Effects<Kind>& fx) { Kind::run_effect(effect, ctx, fx); });
          for (auto& s : steps) follow.push_back(std::move(s));
        }
      }
    }
    if (rejection) outcome = IntentOutcome{true, *rejection, {}};
    // host_publish_actions was given the slot and may have fired it already; the fired check
    // prevents a second reply.
    if (d.client && !d.client->fired()) d.client->fire(outcome);
    if (d.write) {
      auto steps = run_guarded("the completion of a write",
                               [&](Context& ctx, Effects<Kind>& fx) { d.write(ctx, fx, outcome); });
      for (auto& s : steps) follow.push_back(std::move(s));
    }
    push_front(std::move(follow));
  }

  void run(typename Step<Kind>::Reply& r) {
    if (r.request) r.request->answer(r.is_error, r.payload);
  }

  void run(typename Step<Kind>::Request& r) {
    auto host = host_.lock();
    // A weak reference, so an unanswered request does not keep the channel alive; the response
    // comes back as an event and is not handled on the thread that delivers it.
    std::weak_ptr<ChannelHost> weak = this->shared_from_this();
    auto handler = std::make_shared<decltype(r.on_response)>(std::move(r.on_response));
    host_send_request(*host, *uri_, r.connection_id, r.method, std::move(r.params), [weak, handler](HostResponse response) {
      auto self = weak.lock();
      if (!self) return;
      auto shared = std::make_shared<HostResponse>(std::move(response));
      self->queue_event([handler, shared](Context& ctx, Effects<Kind>& fx) { (*handler)(ctx, fx, std::move(*shared)); });
    });
  }

  void run(typename Step<Kind>::Job& j) {
    auto host = host_.lock();
    std::weak_ptr<ChannelHost> weak = this->shared_from_this();
    auto work = std::make_shared<decltype(j.work)>(std::move(j.work));
    // The worker holds no reference to the channel while the work runs. If the channel has gone by
    // the end, the event is dropped.
    host->pool()->submit([weak, work] {
      Event<Kind> event = (*work)();
      if (auto self = weak.lock()) self->queue_event(std::move(event));
    });
  }

  void run(typename Step<Kind>::Timer& t) {
    auto host = host_.lock();
    // The timer may fire before schedule has returned its id, so the callback carries this number
    // instead. Its job needs mutex_, held here, and so erases the entry only after the last line
    // has stored it.
    const uint64_t number = ++timer_counter_;
    std::weak_ptr<ChannelHost> weak = this->shared_from_this();
    auto event = std::make_shared<Event<Kind>>(std::move(t.event));
    const uint64_t id = host->timers()->schedule(t.delay, [weak, event, number] {
      auto self = weak.lock();
      if (!self) return;
      self->queue_->add([self, event, number] {
        std::lock_guard lock(self->mutex_);
        self->pending_timers_.erase(number);
        self->post_event_locked(std::move(*event));
      });
    });
    pending_timers_[number] = id;
  }

  void run(typename Step<Kind>::Log& l) {
    static const char* kLevels[] = {"debug", "info", "warn", "error"};
    // Levels outside the table are clamped: 7 logs as error, -1 as debug.
    if (auto host = host_.lock()) log_to_subscribers(*host, *uri_, kLevels[std::clamp(l.level, 0, 3)], l.category, l.message);
  }

  void close_job() {
    std::deque<Step<Kind>> dropped;
    std::map<uint64_t, uint64_t> timers;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      dropped.swap(steps_);
      auto steps = run_guarded("the close", [&](Context& ctx, Effects<Kind>& fx) { Kind::close_hook(ctx, fx); });
      for (auto& s : steps) steps_.push_back(std::move(s));
      drain_steps();
      closed_ = true;
      // Taken after the hook's steps have run, so a timer they started is cancelled with the rest.
      timers.swap(pending_timers_);
    }
    // Destroys the steps outside the lock, because destructors of what they captured can run other
    // code.
    dropped.clear();
    if (auto host = host_.lock()) {
      // A timer that fires before its cancel still finds closed_ set, and its event is dropped.
      for (auto& [number, id] : timers) host->timers()->cancel(id);
    }
    queue_->close();
  }

  std::shared_ptr<const std::string> uri_;
  // Weak, since the host's registry holds the channel and a strong pointer back would keep both
  // alive for good.
  std::weak_ptr<Host> host_;
  std::shared_ptr<SerialQueue> queue_;
  mutable std::shared_mutex published_mutex_;
  std::shared_ptr<const State> state_;

  std::mutex mutex_;  // the channel lock, over the next five
  Context context_;
  std::deque<Step<Kind>> steps_;
  uint64_t timer_counter_ = 0;
  // Timer number to the id that cancel needs.
  std::map<uint64_t, uint64_t> pending_timers_;
  bool closed_ = false;
};

}  // namespace brume::host
