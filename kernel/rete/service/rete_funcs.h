#pragma once
// The client forms of the rete, found through the calling task's context: observation (streams of
// token sets, tokens, matches and values), work bound to matches (one task per match, blocks that run
// while a match holds), catching up with the rete, and the rete's database source with its change
// interceptor for such work. withRete opens the one rete of a task's transactor.
//
// Losing a match is a cancellation: match-bound blocks end with UnsatisfiedMatchException or
// SubscriptionDisposedException, and operations that return a value report it as a Failure.

#include "kernel/rete/matches/context_matches.h"
#include "kernel/rete/matches/observable_match.h"
#include "kernel/rete/service/rete.h"
#include "kernel/rete/service/rete_entity.h"
#include "kernel/rete/service/service.h"
#include "kernel/rete/values.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/entities.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace quill::kernel::rete {

// A match whose observation was torn down. A cancellation: a task that ends with it counts as
// cancelled.
class SubscriptionDisposedException : public runtime::CancellationException, public runtime::CopyableError {
 public:
  explicit SubscriptionDisposedException(ObservableMatchPtr m, std::exception_ptr cause = nullptr)
      : runtime::CancellationException("Owner of this match has been disposed.", std::move(cause)), m_(std::move(m)) {}
  const ObservableMatchPtr& m() const { return m_; }
  std::exception_ptr CreateCopy(const std::exception_ptr& self) const override {
    return std::make_exception_ptr(SubscriptionDisposedException(m_, self));
  }

 private:
  ObservableMatchPtr m_;
};

// What observe returns: disposing it posts the removal of the observer.
class ObserverRegistration {
 public:
  ObserverRegistration(RetePtr rete, ObserverIdPtr observerId) : rete_(std::move(rete)), observerId_(std::move(observerId)) {}
  const RetePtr& rete() const { return rete_; }
  const ObserverIdPtr& observerId() const { return observerId_; }
  // Never waits; "Rete is dead" once the rete has stopped.
  void dispose() const;

 private:
  RetePtr rete_;
  ObserverIdPtr observerId_;
};

// The value type a block of no result reports in a WithMatchResult.
template <class R>
using MatchResultValue = std::conditional_t<std::is_void_v<R>, Unit, R>;

using TokenSetBody = std::function<runtime::Task<void>(runtime::Channel<TokenSet>)>;
using MatchValueBlock = std::function<runtime::Task<void>(runtime::Scope, AnyValue)>;

namespace detail {

// The parts of the bound forms that do not depend on the block's type.
struct Bound {
  // The matches of `matches` that `known` does not hold, compared by identity.
  static std::vector<MatchPtr> newMatches(const std::shared_ptr<ContextMatches>& known,
                                          const std::vector<ObservableMatchPtr>& matches);
  // The context of the block's task: the matches it depends on, and a source that poisons its reads
  // once one of them is gone.
  static runtime::Context boundContext(const runtime::Context& caller, const std::shared_ptr<ContextMatches>& all);
  // Cancels `task` when one of `fresh` is invalidated; the handles are disposed when it completes.
  static void cancelOnInvalidation(const runtime::JobPtr& task, const std::vector<MatchPtr>& fresh);
  // For a cancellation of the block's task: throws a SubscriptionDisposedException of one of
  // `fresh`, returns the reason of an UnsatisfiedMatchException of one of them, else rethrows.
  static CancellationReasonPtr reasonOrRethrow(const std::exception_ptr& failure, const std::vector<MatchPtr>& fresh);
  // The rete's source and the spin interceptor for a block; none when the task reads through the
  // rete already.
  static std::optional<runtime::Context> reteSourceContext(const runtime::Context& caller);
  // The timestamp of the thread's database, or none when its context is poisoned.
  static std::optional<int64_t> exitTimestamp();
  static CancellationReasonPtr conditionInvalidated();
  // The single asserted match, none for an empty set; two or more fail.
  static MatchPtr singleMatch(const TokenSet& tokens);
};

}  // namespace detail

struct ReteFuncs {
  // The rete of a context; "no Rete on context <context>" without one.
  static RetePtr getRete(const runtime::Context& context);
  static DbPtr dbOrThrow(const ReteState& state) { return ReteStateFuncs::dbOrThrow(state); }

  // The rete service over a transactor's changes.
  static util::async::Resource<RetePtr> rete(TransactorPtr transactor, bool abortOnError, bool performAdditionalChecks);

  // Runs body(scope) with the rete of the task's transactor and no context matches; the rete is
  // announced as a ReteEntity while the body runs.
  template <class F>
  static auto withRete(bool abortOnError, bool performAdditionalChecks, F body) -> runtime::Task<runtime::BodyResultOf<F>>;
  // withRete's two forms: a copyable body that gives no value runs as a function, so that every such
  // body shares one compiled form of the machinery around it; any other body as itself.
  using ReteBody = std::function<runtime::Task<void>(runtime::Scope)>;
  static runtime::Task<void> withReteRunning(bool abortOnError, bool performAdditionalChecks, ReteBody body);
  template <class R, class F>
  static runtime::Task<R> withReteGiving(bool abortOnError, bool performAdditionalChecks, F body);
  // withRete's steps apart from its body: the rete's entity, and the context its body runs in.
  static runtime::Task<tendrildb::EntityPtr> announce(RetePtr handle, TransactorPtr transactor);
  static runtime::Context reteContext(const RetePtr& handle);

  // Waits until the rete has processed `db`, then makes it the thread's database again, or poisons
  // the thread's database context when a context match was invalidated meanwhile.
  static runtime::Task<void> waitForReteToCatchUp(DbPtr db, bool cancellable);

  // Posts the observer; never waits. "Rete is dead" once the rete has stopped.
  static ObserverRegistration observe(QueryPtr query, RetePtr rete, int64_t dbTimestamp, QueryObserverPtr observer,
                                      std::shared_ptr<ContextMatches> contextMatches,
                                      std::optional<QueryTracingKey> tracingKey);
  // An observation that lives while body runs with the channel of its token sets, the initial one
  // first.
  static runtime::Task<void> observeSuspend(QueryPtr query, TokenSetBody body);
  static runtime::Flow<TokenSet> tokenSetsFlow(QueryPtr query);
  static runtime::Flow<Token> tokensFlow(QueryPtr query);
  static runtime::Flow<MatchPtr> matchesFlow(QueryPtr query);
  template <class Tag, class T>
  static runtime::Flow<T> asValuesFlow(const Query<Tag, T>& query) {
    return matchesFlow(query.impl).Map([](const MatchPtr& m) { return ValueFromAny<T>::get(m->value()); });
  }

  // One task per match running block(scope, value), cancelled when its match is retracted.
  template <class Tag, class T, class F>
  static runtime::Task<void> launchOnEach(const Query<Tag, T>& query, F block) {
    MatchValueBlock erased = [block](runtime::Scope scope, AnyValue value) -> runtime::Task<void> {
      co_await block(scope, ValueFromAny<T>::get(value));
    };
    co_await launchOnEachValue(query.impl, erased);
  }
  static runtime::Task<void> launchOnEachValue(QueryPtr query, MatchValueBlock block);

  // Runs block(scope, value) while the match holds.
  template <class T, class F>
  static auto withMatch(MatchPtr match, F block)
      -> runtime::Task<WithMatchResult<MatchResultValue<typename std::invoke_result_t<F&, runtime::Scope, T>::value_type>>>;

  // Runs block(scope, value) while the single current match of the query holds.
  template <class Tag, class T, class F>
  static auto withCurrentMatchIfAny(const Query<Tag, T>& query, F block)
      -> runtime::Task<WithMatchResult<MatchResultValue<typename std::invoke_result_t<F&, runtime::Scope, T>::value_type>>>;
  // Runs block(scope) while the query has its single match.
  template <class Tag, class T, class F>
  static auto withPredicate(const Query<Tag, T>& query, F block)
      -> runtime::Task<WithMatchResult<MatchResultValue<runtime::BodyResultOf<F>>>> {
    auto ignoring = [block](runtime::Scope scope, const AnyValue&) mutable { return block(scope); };
    const Query<Tag, AnyValue> untyped{query.impl};
    co_return co_await withCurrentMatchIfAny(untyped, ignoring);
  }

  // action(scope, value) for each asserted match, one after the other, each while its match holds.
  template <class Tag, class T, class F>
  static runtime::Task<void> collect(const Query<Tag, T>& query, F action) {
    co_await collectMatches<T>(matchesFlow(query.impl), std::move(action));
  }
  template <class T, class F>
  static runtime::Task<void> collectMatches(runtime::Flow<MatchPtr> matches, F action) {
    co_await matches.Collect([&](MatchPtr m) -> runtime::Task<void> { co_await withMatch<T>(m, action); });
  }

  // Runs body(scope) reading through the rete's source, its changes through the spin interceptor.
  template <class F>
  static auto withReteDbSource(F body) -> runtime::Task<runtime::BodyResultOf<F>>;

  // The change interceptor "rete": a change of match-bound work runs only while its context matches
  // hold, and returns once the rete has processed it.
  static const std::shared_ptr<ChangeInterceptor>& spinChangeInterceptor();
};

struct ObservableMatchFuncs {
  // Runs body(scope) for as long as the matches hold: a Failure when one that the task did not
  // already depend on is retracted, a SubscriptionDisposedException when its observation is torn down.
  template <class F>
  static auto withObservableMatches(std::vector<ObservableMatchPtr> matches, F body)
      -> runtime::Task<WithMatchResult<MatchResultValue<runtime::BodyResultOf<F>>>>;
};

// ---- templates ----

template <class F>
auto ReteFuncs::withRete(bool abortOnError, bool performAdditionalChecks, F body) -> runtime::Task<runtime::BodyResultOf<F>> {
  using R = runtime::BodyResultOf<F>;
  if constexpr (std::is_void_v<R> && std::is_copy_constructible_v<F>) {
    return withReteRunning(abortOnError, performAdditionalChecks,
                           ReteBody([body = std::move(body)](runtime::Scope scope) mutable -> runtime::Task<void> {
                             return runtime::detail::InvokeBody(body, scope);
                           }));
  } else {
    return withReteGiving<R>(abortOnError, performAdditionalChecks, std::move(body));
  }
}

template <class R, class F>
runtime::Task<R> ReteFuncs::withReteGiving(bool abortOnError, bool performAdditionalChecks, F body) {
  const runtime::Context caller = co_await runtime::CurrentContext();
  const TransactorPtr transactor = DbSourceFuncs::transactor(caller);
  const auto resource = rete(transactor, abortOnError, performAdditionalChecks);
  auto use = [&](runtime::Scope, RetePtr& handle) -> runtime::Task<R> {
    const tendrildb::EntityPtr entity = co_await announce(handle, transactor);
    const runtime::Context extra = reteContext(handle);
    auto inside = [&](runtime::Scope, tendrildb::EntityPtr) -> runtime::Task<R> { co_return co_await runtime::WithContext(extra, body); };
    co_return co_await EntitiesFuncs::useEntity(entity, inside);
  };
  co_return co_await resource.Use(use);
}

template <class F>
auto ReteFuncs::withReteDbSource(F body) -> runtime::Task<runtime::BodyResultOf<F>> {
  using R = runtime::BodyResultOf<F>;
  const runtime::Context caller = co_await runtime::CurrentContext();
  const std::optional<runtime::Context> through = detail::Bound::reteSourceContext(caller);
  if (!through) co_return co_await runtime::CoroutineScope(std::move(body));
  co_await waitForReteToCatchUp(DbSourceFuncs::dbSource(caller)->latest(), true);
  std::optional<int64_t> exit;
  auto inside = [&](runtime::Scope scope) -> runtime::Task<R> {
    if constexpr (std::is_void_v<R>) {
      co_await runtime::detail::InvokeBody(body, scope);
      exit = detail::Bound::exitTimestamp();
    } else {
      R result = co_await runtime::detail::InvokeBody(body, scope);
      exit = detail::Bound::exitTimestamp();
      co_return result;
    }
  };
  if constexpr (std::is_void_v<R>) {
    co_await runtime::WithContext(*through, inside);
    if (exit) co_await ChangeFuncs::waitForDbSourceToCatchUpWithTimestamp(*exit);
  } else {
    R result = co_await runtime::WithContext(*through, inside);
    if (exit) co_await ChangeFuncs::waitForDbSourceToCatchUpWithTimestamp(*exit);
    co_return result;
  }
}

template <class F>
auto ObservableMatchFuncs::withObservableMatches(std::vector<ObservableMatchPtr> matches, F body)
    -> runtime::Task<WithMatchResult<MatchResultValue<runtime::BodyResultOf<F>>>> {
  using R = runtime::BodyResultOf<F>;
  using V = MatchResultValue<R>;
  auto run = [&](runtime::Scope scope) -> runtime::Task<V> {
    if constexpr (std::is_void_v<R>) {
      co_await runtime::detail::InvokeBody(body, scope);
      co_return Unit{};
    } else {
      co_return co_await runtime::detail::InvokeBody(body, scope);
    }
  };
  const runtime::Context caller = co_await runtime::CurrentContext();
  const auto known = caller.Get<ContextMatches>();
  const std::vector<MatchPtr> fresh = detail::Bound::newMatches(known, matches);
  if (fresh.empty()) co_return WithMatchResult<V>::Success(co_await runtime::CoroutineScope(run));

  auto bound = [&]() -> runtime::Task<WithMatchResult<V>> {
    const runtime::Context here = co_await runtime::CurrentContext();
    const auto all = known ? known->plus(fresh) : std::make_shared<ContextMatches>(fresh);
    auto child = [&](runtime::Scope scope) -> runtime::Task<V> {
      detail::Bound::cancelOnInvalidation(scope.job(), fresh);
      co_await runtime::EnsureActive();
      co_return co_await run(scope);
    };
    const runtime::Scope scope(here);
    const auto task = scope.Async(child, runtime::LaunchOptions(detail::Bound::boundContext(here, all), runtime::Start::kUndispatched));
    std::exception_ptr failure;
    try {
      co_return WithMatchResult<V>::Success(co_await task.Await());
    } catch (const runtime::CancellationException&) {
      failure = std::current_exception();
    }
    co_return WithMatchResult<V>::Failure(detail::Bound::reasonOrRethrow(failure, fresh));
  };
  co_return co_await ReteFuncs::withReteDbSource(bound);
}

template <class T, class F>
auto ReteFuncs::withMatch(MatchPtr match, F block)
    -> runtime::Task<WithMatchResult<MatchResultValue<typename std::invoke_result_t<F&, runtime::Scope, T>::value_type>>> {
  std::vector<ObservableMatchPtr> submatches = match->observableSubmatches();
  auto body = [&](runtime::Scope scope) { return block(scope, ValueFromAny<T>::get(match->value())); };
  co_return co_await ObservableMatchFuncs::withObservableMatches(std::move(submatches), body);
}

template <class Tag, class T, class F>
auto ReteFuncs::withCurrentMatchIfAny(const Query<Tag, T>& query, F block)
    -> runtime::Task<WithMatchResult<MatchResultValue<typename std::invoke_result_t<F&, runtime::Scope, T>::value_type>>> {
  using V = MatchResultValue<typename std::invoke_result_t<F&, runtime::Scope, T>::value_type>;
  std::optional<WithMatchResult<V>> result;
  auto first = [&](TokenSet tokens) -> runtime::Task<void> {
    const MatchPtr single = detail::Bound::singleMatch(tokens);
    if (!single) {
      result.emplace(WithMatchResult<V>::Failure(detail::Bound::conditionInvalidated()));
      co_return;
    }
    result.emplace(co_await withMatch<T>(single, block));
  };
  co_await tokenSetsFlow(query.impl).Take(1).Collect(first);
  if (!result) throw util::IllegalStateException("the observation ended without its initial token set");
  co_return std::move(*result);
}

}  // namespace quill::kernel::rete
