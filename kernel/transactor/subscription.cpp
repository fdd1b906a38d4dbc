/*
 * Reduces the transactor's broadcast to one consumer's stream and pumps that stream into channels.
 * The transition function decides from the current state and one event what to emit and which
 * state follows. The flow built on it keeps that state across its loop, so after a gap it collects
 * the broadcast again and resumes from what is replayed. The channel pump sends the opening
 * database to one channel and each change to the other, and closes the change channel with an
 * error on a Reset.
 */
#include "kernel/transactor/subscription.h"

namespace quill::kernel {

std::string SubscriptionState::Text() const {
  switch (kind_) {
    case Kind::kInitial:
      return "Initial";
    case Kind::kActive:
      return "Active(ts=" + std::to_string(ts_) + ")";
    case Kind::kOverflow:
      break;
  }
  return "Overflow";
}

SubscriptionStep SubscriptionState::On(const TransactorEvent& event) const {
  if (const auto* init = std::get_if<Init>(&event)) return {First{init->db}, Active(init->timestamp)};
  const auto& change = std::get<SequentialChange>(event);
  switch (kind_) {
    case Kind::kInitial:
      return {First{change.change.dbAfter}, Active(change.timestamp)};
    case Kind::kActive:
      // Only the direct successor continues the stream: at ts 4, a 5 gives Next, while a 9 or a
      // repeated 4 gives nothing and Overflow.
      if (change.timestamp == ts_ + 1) return {Next{change.change}, Active(change.timestamp)};
      return {std::nullopt, Overflow()};
    case Kind::kOverflow:
      break;
  }
  return {Reset{change.change.dbAfter}, Active(change.timestamp)};
}

runtime::Flow<SubscriptionEvent> SubscriptionFuncs::logSubscription(runtime::Flow<TransactorEvent> events) {
  return runtime::MakeFlow<SubscriptionEvent>([events](runtime::FlowCollector<SubscriptionEvent>& out) -> runtime::Task<void> {
    SubscriptionState state = SubscriptionState::Initial();
    const int restart = 0;  // marks the abort that starts the next collection
    while (true) {
      std::exception_ptr ended;
      try {
        co_await events.Collect([&](TransactorEvent event) -> runtime::Task<void> {
          if (const auto* end = std::get_if<TheEnd>(&event)) {
            co_await runtime::EnsureActive();
            throw runtime::CancellationException("Transactor is terminated", end->reason);
          }
          auto step = state.On(event);
          state = step.next;
          if (step.emitted) co_await out.Emit(std::move(*step.emitted));
          // The state was stored above, so the next round starts in Overflow and turns the first
          // change it gets, whatever its timestamp, into a Reset.
          if (state.kind() == SubscriptionState::Kind::kOverflow) throw runtime::AbortFlowException(&restart);
        });
      } catch (...) {
        ended = std::current_exception();
      }
      if (!ended) co_return;  // the broadcast never ends by itself
      // Any failure but this collection's own abort leaves here, the cancellation thrown for
      // TheEnd included.
      runtime::detail::RethrowUnlessAbortOf(ended, &restart);
    }
  });
}

runtime::Task<void> SubscriptionFuncs::Collect(TransactorPtr transactor, runtime::Channel<DbPtr> first,
                                               runtime::Channel<tendrildb::Change> changes) {
  co_await transactor->log().Collect([&](SubscriptionEvent event) -> runtime::Task<void> {
    if (auto* start = std::get_if<First>(&event)) {
      co_await first.Send(start->db);
    } else if (auto* next = std::get_if<Next>(&event)) {
      co_await changes.Send(std::move(next->change));
    } else {
      changes.Close(std::make_exception_ptr(tracing::RpcClientDisconnectedException("Consumer is too slow or buffer is too small")));
    }
  });
}

}  // namespace quill::kernel
