#include "daemon/remdev/deploy/connection_counter.h"

#include "applib/worker/duration_text.h"

namespace app::daemon::endpoints::remDev::server::deploy {

namespace rt = quill::runtime;
using counter_state::Closed;
using counter_state::Open;

namespace {

int32_t clientsOf(const CounterState& state) {
  return std::visit([](const auto& s) { return s.clients; }, state);
}

// Waits for a change of the state away from `seen`; gives the new value.
rt::Task<CounterState> nextChange(rt::StateVar<CounterState> state, CounterState seen) {
  auto changed = [seen](const CounterState& v) { return !(v == seen); };
  co_return co_await state.Watch().First(changed);
}

// Follows the state and closes the counter after `grace` without any hold; true when it closed it.
rt::Task<bool> watchIdle(rt::StateVar<CounterState> state, rt::Duration grace) {
  while (true) {
    const CounterState current = state.Get();
    const auto* open = std::get_if<Open>(&current);
    if (!open) co_return false;
    if (open->count != 0) {
      co_await nextChange(state, current);
      continue;
    }
    auto changed = [state, current]() -> rt::Task<CounterState> { co_return co_await nextChange(state, current); };
    const std::optional<CounterState> next = co_await rt::WithTimeoutOrNull(grace, changed);
    if (next) continue;
    if (state.CompareAndSet(current, Closed{0, 0})) co_return true;
  }
}

// One hold given back, open or closed (the closed counts keep following releases).
void releaseHold(const rt::StateVar<CounterState>& state, bool client) {
  state.Update([&](const CounterState& current) -> CounterState {
    if (const auto* open = std::get_if<Open>(&current)) {
      return Open{open->count - 1, open->clients - (client ? 1 : 0), open->generation + 1};
    }
    const auto& closed = std::get<Closed>(current);
    return Closed{closed.count - 1, closed.clients - (client ? 1 : 0)};
  });
}

}  // namespace

ConnectionCounter::ConnectionCounter(rt::Scope scope, rt::Duration grace, std::function<rt::Task<void>()> onExpired)
    : scope_(std::move(scope)), grace_(grace), logger_(app::logger::taggedLogger("ConnectionCounter")) {
  auto watch = [state = state_, grace, onExpired = std::move(onExpired)]() -> rt::Task<void> {
    const bool closed = co_await watchIdle(state, grace);
    if (closed) co_await onExpired();
  };
  idleJob_ = scope_.Launch(watch, rt::Start::kLazy);
}

ConnectionCounter::~ConnectionCounter() { idleJob_->Cancel(); }

void ConnectionCounter::start() { idleJob_->Start(); }

int32_t ConnectionCounter::clients() const { return clientsOf(state_.Get()); }

int32_t ConnectionCounter::count() const {
  return std::visit([](const auto& s) { return s.count; }, state_.Get());
}

bool ConnectionCounter::tryAcquire(bool client) {
  bool acquired = false;
  state_.Update([&](const CounterState& current) -> CounterState {
    const auto* open = std::get_if<Open>(&current);
    acquired = open != nullptr;
    if (!open) return current;
    return Open{open->count + 1, open->clients + (client ? 1 : 0), open->generation + 1};
  });
  return acquired;
}

void ConnectionCounter::release(bool client) { releaseHold(state_, client); }

void ConnectionCounter::close() {
  bool wasOpen = false;
  state_.Update([&](const CounterState& current) -> CounterState {
    const auto* open = std::get_if<Open>(&current);
    wasOpen = open != nullptr;
    if (!open) return current;
    return Closed{open->count, open->clients};
  });
  if (wasOpen) idleJob_->Cancel();
}

bool ConnectionCounter::expectClient(std::string name) {
  if (!tryAcquire(false)) return false;
  auto expectation = [state = state_, grace = grace_, logger = logger_, name = std::move(name)]() -> rt::Task<void> {
    auto arrived = [state]() -> rt::Task<CounterState> {
      auto clientOrClosed = [](const CounterState& v) { return clientsOf(v) >= 1 || std::holds_alternative<Closed>(v); };
      co_return co_await state.Watch().First(clientOrClosed);
    };
    std::exception_ptr failure;
    // The hold is given back however the wait ends; a failure or cancellation then passes on.
    try {
      const std::optional<CounterState> seen = co_await rt::WithTimeoutOrNull(grace, arrived);
      if (!seen) logger->warn(name + ": no Velmora Client connected in " + app::worker::durationText(grace));
    } catch (...) {
      failure = std::current_exception();
    }
    releaseHold(state, false);
    if (failure) std::rethrow_exception(failure);
  };
  scope_.Launch(expectation);
  return true;
}

}  // namespace app::daemon::endpoints::remDev::server::deploy
