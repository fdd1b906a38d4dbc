/*
 * Keeps a rete running as a resource over a change feed. The feed hands over a starting database
 * and a channel of changes; a launched loop takes those changes and the posted commands one at a
 * time and passes both to the gate in front of the network. The user's block receives a handle
 * that shares the command channel and the state variable with that loop. The handle exists only
 * between the loop's launch and its end, after which the state holds a poison and the channel is
 * closed.
 */
#include "kernel/rete/service/service.h"

#include "kernel/rete/impl/gate.h"
#include "kernel/rete/impl/network.h"
#include "kernel/tracing/tracing.h"
#include "kernel/transactor/subscription.h"
#include "kernel/util/async/async_utils.h"
#include "kernel/tendrildb/db_context.h"

namespace quill::kernel::rete {

namespace {

using runtime::Channel;
using runtime::Scope;
using runtime::Task;
using tendrildb::Change;

// Binds a context over the change's result for the propagation; the network switches it to the
// database before for retractions.
void PropagateBound(impl::PosponedVars& gate, const Change& change) {
  tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(change.dbAfter));
  gate.propagateChange(change);
}

Task<void> Serve(ReteStateVar state, Channel<ReteCommand> commands, Channel<Change> changes, bool abortOnError,
                 bool performAdditionalChecks) {
  // The network and its gate live in this coroutine's frame and are driven from here alone, one
  // command or change at a time. The gate is built over the network, so the network has to be
  // declared first.
  impl::ReteNetworkImpl network(state, abortOnError, performAdditionalChecks);
  const auto gate = impl::PosponedVarsFuncs::postponedVars(state, network);
  while (true) {
    runtime::ReceiveClause<ReteCommand> command = commands.OnReceive();
    runtime::ReceiveClause<Change> change = changes.OnReceive();
    // The result is the position of the clause that fired: 0 for a command, 1 for a change.
    const int which = co_await runtime::Select(command, change);
    if (which == 0) {
      auto& received = command.result();
      // Only the loop's own end closes the command channel.
      if (received.IsClosed()) throw util::IllegalStateException("rete command channel closed while serving");
      gate->command(received.Value());
      continue;
    }
    auto& received = change.result();
    // The end of the changes is the loop's normal way out. It returns without a failure, and the
    // completion handler in rete then supplies the "rete is terminating" poison.
    if (received.IsClosed()) co_return;
    PropagateBound(*gate, received.Value());
  }
}

Task<void> EventLoop(ReteStateVar state, Channel<ReteCommand> commands, Channel<Change> subscription,
                     bool abortOnError, bool performAdditionalChecks) {
  auto body = [&](Scope scope) -> Task<void> {
    // Changes that pile up during a long propagation reach Serve as one. Three waiting changes 10
    // to 11, 11 to 12 and 12 to 13 become a single change from 10 to 13, so the network propagates
    // once.
    const auto merged =
        util::async::StreamExtFuncs::ConflateReduce(runtime::ConsumeAsFlow(subscription), ReteServiceFuncs::mergeChanges);
    const Channel<Change> changes = merged.ProduceIn(scope, runtime::kBuffered);
    std::exception_ptr failure;
    try {
      co_await Serve(state, commands, changes, abortOnError, performAdditionalChecks);
    } catch (...) {
      failure = std::current_exception();
    }
    // Reached on both exits, since the failure is held back until the channel has been cancelled
    // with it.
    changes.Cancel(failure);
    if (failure) std::rethrow_exception(failure);
  };
  co_await tracing::TracingFuncs::SpannedScope("rete event loop", body);
}

}  // namespace

ChangeFeed ReteServiceFuncs::transactorFeed(TransactorPtr transactor) {
  return [transactor](FeedSubscriber subscribed) -> Task<void> {
    auto subscriber = [&](Scope, DbPtr db, Channel<Change> changes) -> Task<void> { co_await subscribed(db, changes); };
    co_await SubscriptionFuncs::subscribe(transactor, runtime::kUnlimited, subscriber);
  };
}

Change ReteServiceFuncs::mergeChanges(const Change& a, const Change& b) {
  // The argument order matters: a must end where b begins. With 10 to 11 as a and 11 to 12 as b
  // the result spans 10 to 12, while swapped arguments would give a change running backwards.
  return Change{a.dbBefore, b.dbAfter, a.novelty->plus(*b.novelty), openmap::OpenMapFuncs::merge(a.meta, b.meta)};
}

util::async::Resource<RetePtr> ReteServiceFuncs::rete(ChangeFeed feed, bool abortOnError, bool performAdditionalChecks) {
  return util::async::ResourceFuncs::MakeResource<RetePtr>(
      [feed, abortOnError, performAdditionalChecks](Scope, util::async::Emitter<RetePtr> emit) -> Task<util::async::Proof> {
        // Created inside the resource's body, so two uses never share a channel or a state.
        const Channel<ReteCommand> commands(runtime::kUnlimited);
        // The feed's callback returns nothing, so the proof from emit is carried out through this
        // variable, which outlives the nested coroutines.
        std::optional<util::async::Proof> proof;
        auto subscribed = [&](DbPtr db, Channel<Change> changes) -> Task<void> {
          // The state starts from the subscription's own database, so a reader finds one before
          // the loop has processed anything.
          const auto state = std::make_shared<const ReteStateVar>(ReteState::OfDb(db));
          auto running = [&](Scope scope) -> Task<void> {
            auto loop = [state, commands, changes, abortOnError, performAdditionalChecks]() -> Task<void> {
              co_await EventLoop(*state, commands, changes, abortOnError, performAdditionalChecks);
            };
            const runtime::JobPtr loopJob =
                scope.Launch(loop, runtime::LaunchOptions(runtime::Context(std::make_shared<runtime::TaskName>("rete event loop"))));
            loopJob->InvokeOnCompletion([state, commands](std::exception_ptr cause) {
              const std::exception_ptr poison = cause ? cause : std::make_exception_ptr(util::Error("rete is terminating"));
              // The state is poisoned before the channel closes, so a poster turned away by the
              // closed channel already finds the reason in the state.
              state->Set(ReteState::OfPoison(poison));
              commands.Close(poison);
            });
            const auto rete = std::make_shared<const Rete>(abortOnError, commands, state,
                                                           std::make_shared<const ReteDbSource>(state), loopJob);
            auto hand = [&](Scope, runtime::JobPtr) -> Task<util::async::Proof> { co_return co_await emit(rete); };
            proof.emplace(co_await util::async::JobExtFuncs::Use(loopJob, hand));
          };
          co_await runtime::CoroutineScope(running);
        };
        co_await feed(subscribed);
        if (!proof) throw util::IllegalStateException("the change feed never subscribed the rete");
        co_return *proof;
      });
}

}  // namespace quill::kernel::rete
