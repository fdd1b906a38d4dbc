/*
 * Supplies the steps for running a block bound to matches: pick the matches not yet known, build a
 * context that carries them, cancel the block's task when one is invalidated, and sort the
 * resulting failure. The failure is judged by the matches this binding added itself, so that
 * nested bindings each answer for their own. The other helpers choose the database source, read
 * the timestamp at exit and take a lone match from a token set.
 */
#include "kernel/rete/service/rete_funcs.h"

#include <algorithm>

namespace quill::kernel::rete::detail {

namespace {

// Compares addresses, so two match objects with equal content count as different here.
bool Holds(const std::vector<MatchPtr>& matches, const Match* m) {
  return std::any_of(matches.begin(), matches.end(), [m](const MatchPtr& x) { return x.get() == m; });
}

// The cheap pointer test comes first. A different ReteDbSource object still counts when it stands
// over the same state variable.
bool ReadsThroughRete(const DbSourcePtr& source, const Rete& rete) {
  if (source == rete.dbSource()) return true;
  const auto* theirs = dynamic_cast<const ReteDbSource*>(source.get());
  return theirs != nullptr && *theirs == *rete.dbSource();
}

}  // namespace

// Keeps the order of the input and drops repeats: with a known and [a, b, b, c] given, the result
// is [b, c]. A null `known` excludes nothing.
std::vector<MatchPtr> Bound::newMatches(const std::shared_ptr<ContextMatches>& known,
                                        const std::vector<ObservableMatchPtr>& matches) {
  std::vector<MatchPtr> fresh;
  for (const ObservableMatchPtr& m : matches) {
    if (known && Holds(known->matches(), m.get())) continue;
    if (Holds(fresh, m.get())) continue;
    fresh.push_back(m);
  }
  return fresh;
}

runtime::Context Bound::boundContext(const runtime::Context& caller, const std::shared_ptr<ContextMatches>& all) {
  const DbSourcePtr source = DbSourceFuncs::dbSource(caller);
  // The guard looks at the matches each time it is called, not when the context is built, so an
  // invalidation that comes later is still noticed. Null means that every match holds.
  auto guard = [all]() -> std::exception_ptr {
    const ObservableMatchPtr gone = all->firstInvalidated();
    if (!gone) return nullptr;
    auto reason = std::make_shared<const CancellationReason>(CancellationReason{"match invalidated by rete", gone});
    return std::make_exception_ptr(UnsatisfiedMatchException(std::move(reason)));
  };
  return runtime::Context(all) + runtime::Context(std::make_shared<DbSourceContextElement>(source, true, guard));
}

// An unsatisfied match and a disposed subscription cancel the task with different exceptions,
// which reasonOrRethrow later tells apart.
void Bound::cancelOnInvalidation(const runtime::JobPtr& task, const std::vector<MatchPtr>& fresh) {
  auto handles = std::make_shared<std::vector<runtime::Disposable>>();
  for (const MatchPtr& m : fresh) {
    auto observable = std::static_pointer_cast<const impl::ObservableMatch>(m);
    // The handler holds the task weakly, so a registration on a long-lived match does not keep a
    // finished task alive.
    handles->push_back(observable->beforeInvalidation([weak = std::weak_ptr<runtime::Job>(task), observable](impl::InvalidationReason why) {
      const auto job = weak.lock();
      if (!job) return;
      if (why == impl::InvalidationReason::Unsatisfied) {
        auto reason = std::make_shared<const CancellationReason>(CancellationReason{"match terminated by rete", observable});
        job->CancelWith(std::make_exception_ptr(UnsatisfiedMatchException(std::move(reason))));
      } else {
        job->CancelWith(std::make_exception_ptr(SubscriptionDisposedException(observable)));
      }
    }));
  }
  // Registered after the loop, when the list of handles is full, so completion disposes every one
  // of them.
  task->OnCompletion([handles](std::exception_ptr) {
    for (auto& h : *handles) h.Dispose();
  });
}

// Returns a reason when one of `fresh` became unsatisfied, and throws in all other cases. A
// failure about a match outside `fresh` belongs to an outer binding and travels on unchanged.
CancellationReasonPtr Bound::reasonOrRethrow(const std::exception_ptr& failure, const std::vector<MatchPtr>& fresh) {
  if (const auto* disposed = util::FindCause<SubscriptionDisposedException>(failure);
      disposed && Holds(fresh, disposed->m().get())) {
    throw SubscriptionDisposedException(disposed->m(), failure);
  }
  // The null check matters: a reason from conditionInvalidated has no match, so it is rethrown
  // below.
  if (const auto* unsatisfied = util::FindCause<UnsatisfiedMatchException>(failure);
      unsatisfied && unsatisfied->reason()->match && Holds(fresh, unsatisfied->reason()->match.get())) {
    return unsatisfied->reason();
  }
  std::rethrow_exception(failure);
}

// None means that the caller already reads through this rete and its context needs no change. A
// missing rete or source element is an error.
std::optional<runtime::Context> Bound::reteSourceContext(const runtime::Context& caller) {
  const auto rete = caller.Get<Rete>();
  if (!rete) throw util::IllegalArgumentException("no rete on context");
  const auto element = caller.Get<DbSourceContextElement>();
  if (!element) throw util::IllegalArgumentException("Required value was null.");
  if (ReadsThroughRete(element->dbSource(), *rete)) return std::nullopt;
  return runtime::Context(std::make_shared<DbSourceContextElement>(rete->dbSource(), true)) +
         runtime::Context(ReteFuncs::spinChangeInterceptor());
}

// Gives none, without throwing, when the thread has no bound database, when the bound value is of
// another kind or when its pointer is null.
std::optional<int64_t> Bound::exitTimestamp() {
  const auto bound = tendrildb::DbContext::threadBoundOrNull();
  if (!bound) return std::nullopt;
  const auto* db = std::get_if<tendrildb::QPtr>(&bound->privateValue());
  if (!db || !*db) return std::nullopt;
  return TimestampFuncs::timestamp(*db);
}

CancellationReasonPtr Bound::conditionInvalidated() {
  return std::make_shared<const CancellationReason>(CancellationReason{"condition invalidated", nullptr});
}

// Looks at asserted matches and ignores retracted ones: none gives null, {a} gives a, and {a, b}
// throws with the text of both.
MatchPtr Bound::singleMatch(const TokenSet& tokens) {
  const MatchSet& asserted = tokens.asserted();
  if (asserted.empty()) return nullptr;
  auto at = asserted.begin();
  const MatchPtr first = *at;
  if (++at != asserted.end()) {
    throw util::IllegalArgumentException("Collection contains more than one matching element: " + first->Text() + ", " +
                                         (*at)->Text());
  }
  return first;
}

}  // namespace quill::kernel::rete::detail
