/*
 * Lets tasks observe queries of a running rete. observe posts a command to the event loop,
 * observeSuspend wraps it in a channel that lives as long as a body runs, and the flows are
 * layered on that: token sets, then single tokens, then asserted matches. launchOnEachValue uses
 * the same channel to keep one job per current match. Before a token set is acted on, the
 * collecting task waits until its own database source has reached the rete's, so that its reads
 * agree with the matches it is given.
 */
#include "kernel/rete/service/rete_funcs.h"

#include "kernel/rete/impl/adaptive.h"

namespace quill::kernel::rete {

namespace {

using runtime::Channel;
using runtime::Scope;
using runtime::Task;

std::exception_ptr ReteIsDead(const std::exception_ptr& poison) {
  return std::make_exception_ptr(util::IllegalStateException("Rete is dead", poison));
}

// Does not wait for the command to be served. A failed send means that the rete is gone, and the
// caller gets "Rete is dead" with the channel's cause inside.
void Post(const Rete& rete, ReteCommand command) {
  const runtime::SendResult sent = rete.commands().TrySend(std::move(command));
  if (!sent.IsSuccess()) std::rethrow_exception(ReteIsDead(sent.Cause()));
}

// Hands the initial matches and every later token set to the channel, never waiting; a closed
// channel drops them.
class ChannelObserver final : public QueryObserver {
 public:
  explicit ChannelObserver(Channel<TokenSet> channel) : channel_(std::move(channel)) {}
  OnTokensPtr start(const QueryScopePtr&, const std::vector<MatchPtr>& initialMatches) override {
    // The initial matches take the form of a token set with nothing retracted, so consumers handle
    // one shape. With no matches an empty set is still sent, which tells the consumer that the
    // query has started.
    auto asserted = std::make_shared<MatchSet>(initialMatches.begin(), initialMatches.end());
    channel_.TrySend(TokenSet(std::move(asserted), std::make_shared<const MatchSet>()));
    // The receiver holds its own channel handle, so it does not depend on this observer staying
    // alive.
    return OnTokens::of([channel = channel_](const TokenSet& tokens) { channel.TrySend(tokens); });
  }

 private:
  Channel<TokenSet> channel_;
};

// The next token set; none once the channel is closed without a cause (a cause is thrown).
Task<std::optional<TokenSet>> NextTokenSet(const Channel<TokenSet>& channel) {
  auto received = co_await channel.ReceiveCatching();
  // The value may be taken only after this check, since a closed result has none.
  if (!received.IsClosed()) co_return std::move(received.Value());
  if (received.Cause()) std::rethrow_exception(received.Cause());
  co_return std::nullopt;
}

// Waits until the collecting task's own source has caught up with the rete's current database.
Task<void> CatchUpWithRete(const Rete& rete) {
  // latest() throws the poison if the rete has stopped, which ends the collection here.
  co_await ChangeFuncs::waitForDbSourceToCatchUpWithTimestamp(TimestampFuncs::timestamp(rete.dbSource()->latest()));
}

using Jobs = impl::AdaptiveMap<MatchPtr, runtime::JobPtr, MatchHash, MatchEq>;

// Cancels and joins the job of each retracted match in turn, so when this returns their blocks
// have finished, cleanup included. A slow cleanup therefore delays the token sets behind it. A
// retracted match without a job is skipped.
Task<void> EndRetracted(Jobs& jobs, const TokenSet& tokens) {
  for (const MatchPtr& m : tokens.retracted()) {
    if (auto job = jobs.remove(m)) {
      (*job)->Cancel();
      co_await runtime::Join(*job);
    }
  }
}

void StartAsserted(Jobs& jobs, const TokenSet& tokens, const Scope& scope, const MatchValueBlock& block) {
  for (const MatchPtr& m : tokens.asserted()) {
    // Match and block are captured by value, because the job can outlive both this loop and the
    // token set.
    auto task = [m, block]() -> Task<void> { co_await ReteFuncs::withMatch<AnyValue>(m, block); };
    if (auto replaced = jobs.put(m, scope.Launch(task))) {
      (*replaced)->Cancel();
      Rete::logger().Warn(
          [&] { return "launchOnEach replaced existing job for a match, this should not happen. match: " + m->Text(); });
    }
  }
}

}  // namespace

// Returns once the command is posted. The event loop removes the observer when it gets to it, so
// tokens may still arrive for a while.
void ObserverRegistration::dispose() const { Post(*rete_, RemoveObserver{observerId_}); }

Task<void> ReteFuncs::withReteRunning(bool abortOnError, bool performAdditionalChecks, ReteBody body) {
  co_await withReteGiving<void>(abortOnError, performAdditionalChecks, std::move(body));
}

// For callers that cannot go on without a rete: a missing one throws, so the result is not null.
RetePtr ReteFuncs::getRete(const runtime::Context& context) {
  auto rete = context.Get<Rete>();
  if (!rete) throw util::IllegalArgumentException("no Rete on context " + context.Text());
  return rete;
}

util::async::Resource<RetePtr> ReteFuncs::rete(TransactorPtr transactor, bool abortOnError, bool performAdditionalChecks) {
  return ReteServiceFuncs::rete(ReteServiceFuncs::transactorFeed(std::move(transactor)), abortOnError,
                                performAdditionalChecks);
}

Task<tendrildb::EntityPtr> ReteFuncs::announce(RetePtr handle, TransactorPtr transactor) {
  // The captures by reference hold, because the change is awaited before this frame ends.
  co_return co_await ChangeFuncs::change(
      [&](const tendrildb::ChangeScope& scope) { return ReteEntityType::get().announce(scope, handle, transactor); });
}

// Starts with an empty set of context matches, to which bindings inside add their own. The const
// cast is needed to hand the shared handle to the context; none of Rete's named methods changes
// it.
runtime::Context ReteFuncs::reteContext(const RetePtr& handle) {
  return runtime::Context(std::const_pointer_cast<Rete>(handle)) +
         runtime::Context(std::make_shared<ContextMatches>());
}

// Waits until the rete's state is at least as new as `db`, then binds `db` itself and not the
// state's database. With `db` at 7, states at 5 and 6 are passed over and one at 7 or 9 ends the
// wait.
Task<void> ReteFuncs::waitForReteToCatchUp(DbPtr db, bool cancellable) {
  const int64_t ts = TimestampFuncs::timestamp(db);
  const runtime::Context caller = co_await runtime::CurrentContext();
  auto wait = [&]() -> Task<void> {
    const auto rete = caller.Get<Rete>();
    if (!rete) throw util::IllegalArgumentException("Rete is not found on the context");
    // On a Poison state dbOrThrow throws from the predicate, so a stopped rete fails the wait
    // instead of hanging it.
    auto reached = [ts](const ReteState& state) { return TimestampFuncs::timestamp(ReteStateFuncs::dbOrThrow(state)) >= ts; };
    co_await rete->reteState().Watch().First(reached);
  };
  if (cancellable) {
    co_await wait();
  } else {
    // Here the wait runs to its end even if the caller is cancelled meanwhile.
    co_await runtime::WithContext(runtime::NonCancellable(), wait);
  }
  // Fetched after the wait because it belongs to the current thread, and a task may resume on
  // another one. No suspension may be put between this line and the set or poison below.
  const auto bound = tendrildb::DbContext::threadBound();
  const auto contextMatches = caller.Get<ContextMatches>();
  // Checked after catching up, so an invalidation caused by the changes just waited for is seen
  // too.
  const ObservableMatchPtr gone = contextMatches ? contextMatches->firstInvalidated() : nullptr;
  if (!gone) {
    bound->set(db);
    co_return;
  }
  auto reason = std::make_shared<const CancellationReason>(CancellationReason{"match invalidated by rete", gone});
  Rete::logger().Trace([&] { return "Caught up to rete, but context matches are invalidated: " + contextMatches->Text(); });
  // The method returns normally in this case; the failure is left in the bound database for
  // whoever reads it.
  bound->poison(std::make_exception_ptr(UnsatisfiedMatchException(std::move(reason))));
}

// Each call makes a new id, shared by the command and the registration, so dispose removes exactly
// this observer even if the same query is observed twice.
ObserverRegistration ReteFuncs::observe(QueryPtr query, RetePtr rete, int64_t dbTimestamp, QueryObserverPtr observer,
                                        std::shared_ptr<ContextMatches> contextMatches,
                                        std::optional<QueryTracingKey> tracingKey) {
  auto id = std::make_shared<const ObserverId>();
  // The dependencies are a snapshot of the context's matches at this moment; a null context gives
  // an empty list.
  AddObserver command{dbTimestamp, contextMatches ? contextMatches->matches() : std::vector<MatchPtr>{}, std::move(query),
                      tracingKey, id, std::move(observer)};
  Post(*rete, std::move(command));
  return ObserverRegistration(std::move(rete), std::move(id));
}

Task<void> ReteFuncs::observeSuspend(QueryPtr query, TokenSetBody body) {
  const runtime::Context caller = co_await runtime::CurrentContext();
  const RetePtr rete = getRete(caller);
  // Unlimited, because ChannelObserver sends from the event loop without waiting and ignores the
  // result: a full channel would lose token sets.
  const Channel<TokenSet> channel(runtime::kUnlimited);
  // The timestamp of the database the caller sees now goes with the command, so the rete knows how
  // far the caller has read.
  const int64_t seen = TimestampFuncs::timestamp(ChangeFuncs::db());
  const ObserverRegistration registration = observe(std::move(query), rete, seen, std::make_shared<ChannelObserver>(channel),
                                                    caller.Get<ContextMatches>(), std::nullopt);
  // A stopped rete sends nothing more: the body is woken with the poison instead of waiting forever.
  runtime::Disposable wake = rete->onStopped([channel](std::exception_ptr poison) { channel.Close(poison); });
  // The failure is kept until the end so that the same cleanup runs whether the body returns or
  // throws.
  std::exception_ptr failure;
  try {
    co_await body(channel);
  } catch (...) {
    failure = std::current_exception();
  }
  // The stop callback goes first, so that it does not act on a channel this method is about to
  // cancel.
  wake.Dispose();
  // Buffered token sets are dropped. The body's failure is not handed to the channel: the network's
  // side of it lives on the event loop, which would then release that failure on its own thread.
  channel.Cancel();
  registration.dispose();
  if (failure) std::rethrow_exception(failure);
}

// Nothing is registered until the flow is collected, and each collection has an observer and a
// channel of its own.
runtime::Flow<TokenSet> ReteFuncs::tokenSetsFlow(QueryPtr query) {
  return runtime::MakeFlow<TokenSet>([query](runtime::FlowCollector<TokenSet>& out) -> Task<void> {
    const RetePtr rete = getRete(co_await runtime::CurrentContext());
    TokenSetBody deliver = [&](Channel<TokenSet> channel) -> Task<void> {
      while (std::optional<TokenSet> tokens = co_await NextTokenSet(channel)) {
        // The wait comes before the emit: a collector that reads its database on receiving a match
        // must find facts at least as new.
        co_await CatchUpWithRete(*rete);
        co_await out.Emit(std::move(*tokens));
      }
    };
    // `deliver` refers to locals of this frame, which is fine as long as observeSuspend is awaited
    // here and not launched.
    co_await observeSuspend(query, deliver);
  });
}

runtime::Flow<Token> ReteFuncs::tokensFlow(QueryPtr query) {
  return runtime::MakeFlow<Token>([query](runtime::FlowCollector<Token>& out) -> Task<void> {
    auto each = [&](TokenSet tokens) -> Task<void> {
      std::vector<Token> flat;
      // Copied out first, since forEach takes a plain callback, which cannot suspend for Emit.
      tokens.forEach([&](const Token& t) { flat.push_back(t); });
      for (Token& t : flat) co_await out.Emit(std::move(t));
    };
    co_await tokenSetsFlow(query).Collect(each);
  });
}

runtime::Flow<MatchPtr> ReteFuncs::matchesFlow(QueryPtr query) {
  return runtime::MakeFlow<MatchPtr>([query](runtime::FlowCollector<MatchPtr>& out) -> Task<void> {
    auto each = [&](Token token) -> Task<void> {
      // Retractions are dropped, so a collector is not told when a match ends, and one asserted
      // again is emitted again.
      if (token.added) co_await out.Emit(std::move(token.match));
    };
    co_await tokensFlow(query).Collect(each);
  });
}

// Runs `block` in a job of its own for each asserted match and cancels that job when the match is
// retracted.
Task<void> ReteFuncs::launchOnEachValue(QueryPtr query, MatchValueBlock block) {
  const RetePtr rete = getRete(co_await runtime::CurrentContext());
  TokenSetBody body = [&](Channel<TokenSet> channel) -> Task<void> {
    auto loop = [&](Scope scope) -> Task<void> {
      Jobs jobs;
      while (std::optional<TokenSet> tokens = co_await NextTokenSet(channel)) {
        co_await CatchUpWithRete(*rete);
        // Retracted jobs end before new ones start. For a set that retracts a and asserts b, the
        // block of a has finished its cleanup before that of b begins, so the two do not overlap.
        co_await EndRetracted(jobs, *tokens);
        StartAsserted(jobs, *tokens, scope, block);
      }
    };
    // Decides what a failing block does to the others: the plain scope fails as a whole, while the
    // supervisor scope lets the remaining jobs run on.
    if (rete->abortOnError()) {
      co_await runtime::CoroutineScope(loop);
    } else {
      co_await runtime::SupervisorScope(loop);
    }
  };
  co_await observeSuspend(std::move(query), body);
}

}  // namespace quill::kernel::rete
