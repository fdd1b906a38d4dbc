/*
 * Guards the changes made by match-bound work. The interceptor takes the matches and the rete from
 * the calling task's context, then runs the caller's change only in a transaction where each of
 * those matches checks out as valid. An invalid match ends the work with an exception, and an
 * undecided one makes it wait for the rete and try again. After a successful change it waits once
 * more, until the rete has reached the result.
 */
#include "kernel/rete/service/rete_funcs.h"

namespace quill::kernel::rete {

namespace {

using runtime::Task;
using tendrildb::Change;

// Inside the transaction: whether one context match still holds.
ValidationResult ValidateMatch(const MatchPtr& match, const tendrildb::ChangeScope& scope, const Rete& rete) {
  // Read before the invalidation flag. In the other order the rete could retract the match between
  // the two reads and the timestamps would still agree.
  const int64_t reached = TimestampFuncs::timestamp(ReteStateFuncs::dbOrThrow(rete.reteState().Get()));
  auto m = std::dynamic_pointer_cast<const impl::ObservableMatch>(match);
  if (!m) throw util::TypeErrorException(TextOf(match) + " cannot be cast to ObservableMatch");
  if (m->wasInvalidated()) return ValidationResult::Invalid(m);
  // The rete has seen everything up to this transaction's start and kept the match.
  if (TimestampFuncs::timestamp(scope.dbBefore()) == reached) return ValidationResult::Valid();
  // The rete stands at another timestamp, say 41 against a transaction starting at 43, so its not
  // having retracted the match proves nothing yet and the match is asked directly.
  const ValidationResultEnum own = m->validate();
  if (own == ValidationResultEnum::Invalid) return ValidationResult::Invalid(m);
  if (own == ValidationResultEnum::Valid) return ValidationResult::Valid();
  if (own == ValidationResultEnum::Inconclusive) return ValidationResult::Inconclusive();
  throw util::IllegalStateException("unreachable");
}

// Attempts until the rete can decide; an Inconclusive attempt commits nothing of the caller.
Task<Change> Spin(const ChangeNext& next, const std::vector<MatchPtr>& matches, const tendrildb::ChangeBody& changeFn,
                  const RetePtr& rete) {
  while (true) {
    // Fresh for each round, so an earlier outcome can't be mistaken for this one; still empty
    // after next returns means the attempt never ran.
    std::optional<ValidationResult> validationVar;
    tendrildb::ChangeBody attempt = [&](const tendrildb::ChangeScope& scope) {
      ValidationResult result = ValidationResult::Valid();
      for (const MatchPtr& m : matches) {
        // The first result other than valid decides the round: after valid and inconclusive, a
        // third match isn't looked at. Without matches the result stays valid and the change runs
        // at once.
        if (result.kind() != ValidationResult::Kind::kValid) break;
        result = ValidateMatch(m, scope, *rete);
      }
      // Runs in the same transaction as the checks, so no other commit can fall between them and
      // the caller's edits.
      if (result.kind() == ValidationResult::Kind::kValid) changeFn(scope);
      validationVar = result;
    };
    const Change change = co_await next(attempt);
    if (!validationVar) throw util::IllegalStateException("Property validationVar should be initialized before get.");
    switch (validationVar->kind()) {
      case ValidationResult::Kind::kValid:
        co_return change;
      case ValidationResult::Kind::kInvalid: {
        // The marker names the failed match, by which the enclosing bound block can tell whether
        // the loss is its own.
        auto reason = std::make_shared<const CancellationReason>(CancellationReason{"match invalidated by rete", validationVar->marker()});
        throw UnsatisfiedMatchException(std::move(reason));
      }
      case ValidationResult::Kind::kInconclusive:
        // Another commit may get ahead of the rete again before the next attempt, so one wait
        // needn't be enough and the number of rounds has no limit.
        co_await ReteFuncs::waitForReteToCatchUp(change.dbAfter, true);
        break;
    }
  }
}

// Both functions are taken by value: this coroutine's frame keeps them alive while Spin refers to
// them across its suspensions.
Task<Change> Intercept(tendrildb::ChangeBody changeFn, ChangeNext next) {
  const runtime::Context caller = co_await runtime::CurrentContext();
  const auto contextMatches = caller.Get<ContextMatches>();
  const std::vector<MatchPtr> matches = contextMatches ? contextMatches->matches() : std::vector<MatchPtr>();
  const RetePtr rete = ReteFuncs::getRete(caller);
  const Change change = co_await Spin(next, matches, changeFn, rete);
  // Cancellable, unlike a plain catch-up after a change: a stalled rete must not hold up shutdown.
  co_await ReteFuncs::waitForReteToCatchUp(change.dbAfter, true);
  co_return change;
}

}  // namespace

const std::shared_ptr<ChangeInterceptor>& ReteFuncs::spinChangeInterceptor() {
  // The pointer is allocated once and never freed, so the returned reference stays valid even
  // during static destruction.
  static const auto* interceptor = new std::shared_ptr<ChangeInterceptor>(std::make_shared<ChangeInterceptor>("rete", Intercept));
  return *interceptor;
}

}  // namespace quill::kernel::rete
