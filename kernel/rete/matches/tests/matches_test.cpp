// Matches, validation results, observable matches and the match-loss values.

#include "kernel/rete/matches/context_matches.h"
#include "kernel/rete/matches/observable_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quill::kernel::rete;
using impl::InvalidationReason;
using impl::NodeId;
using impl::ObservableMatch;

// A validator that answers `result` and counts its calls.
Validator Counting(ValidationResultEnum result, int& calls) {
  // The counter is captured by reference, so it has to outlive every match that holds this
  // validator.
  return [result, &calls] {
    ++calls;
    return result;
  };
}

MatchPtr Plain(int32_t v) { return std::make_shared<const ValueMatch>(AnyValue(v)); }

// NodeId::Of(1, 0) puts observer 1 in the high half, giving 1 * 2^32 = 4294967296, the number the
// text test below searches for.
std::shared_ptr<const ObservableMatch> Observable(MatchPtr inner, const void* owner = nullptr) {
  return std::make_shared<const ObservableMatch>(NodeId::Of(1, 0), owner, std::move(inner));
}

// A call that does not throw yields a marker text, so a missing exception shows up as a failed
// string comparison.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

TEST(Matches, ValidatableOfAnIntegerHoldsItInlineAndPrintsWithoutBase) {
  int calls = 0;
  const MatchPtr five = MatchFactory::validatable(AnyValue(5), nullptr, Counting(ValidationResultEnum::Valid, calls));
  ASSERT_NE(dynamic_cast<const ValidatableIntMatch*>(five.get()), nullptr);
  EXPECT_EQ(five->value().asInt(), 5);
  EXPECT_EQ(five->Text(), "(5 null)");
  EXPECT_TRUE(five->observableSubmatches().empty());
  // A string value selects the general kind instead of the integer one. The base prints nested:
  // `five` gives "(5 null)", so this match gives "(x (5 null))".
  const MatchPtr text = MatchFactory::validatable(AnyValue::of(std::string("x")), five, Counting(ValidationResultEnum::Valid, calls));
  ASSERT_NE(dynamic_cast<const ValidatableMatch*>(text.get()), nullptr);
  EXPECT_EQ(text->Text(), "(x (5 null))");
}

TEST(Matches, ValidatorsTakeNoPartInEquality) {
  int calls = 0;
  const MatchPtr base = Plain(1);
  const MatchPtr a = MatchFactory::validatable(AnyValue::of(std::string("v")), base, Counting(ValidationResultEnum::Valid, calls));
  // The base is a second Plain(1), not the same object, so equality here has to compare bases by
  // value while it ignores the differing validators.
  const MatchPtr b = MatchFactory::validatable(AnyValue::of(std::string("v")), Plain(1), Counting(ValidationResultEnum::Invalid, calls));
  EXPECT_TRUE(a->Equals(*b));
  EXPECT_EQ(a->Hash(), b->Hash());
  const MatchPtr i = MatchFactory::validatable(AnyValue(7), nullptr, Counting(ValidationResultEnum::Valid, calls));
  const MatchPtr j = MatchFactory::validatable(AnyValue(7), nullptr, Counting(ValidationResultEnum::Invalid, calls));
  EXPECT_TRUE(i->Equals(*j));
  EXPECT_EQ(i->Hash(), j->Hash());
  // Kinds never equal each other, even with equal values.
  EXPECT_FALSE(Plain(7)->Equals(*i));
  // Both sides hold value 2 over a base of value 1 and differ in kind alone. The null validator
  // does no harm because nothing validates this match.
  EXPECT_FALSE(MatchFuncs::withValue(Plain(1), AnyValue(2))->Equals(*MatchFactory::validatable(AnyValue(2), Plain(1), nullptr)));
  // Neither Equals nor Hash may run a validator; a count above zero would mean that a comparison
  // had triggered validation.
  EXPECT_EQ(calls, 0);
}

TEST(Matches, ValidationIsLeftBiasedAndShortCircuits) {
  struct Case {
    ValidationResultEnum left;
    ValidationResultEnum right;
    ValidationResultEnum expected;
    int rightCalls;
  };
  // Only a Valid left side lets the right one run and decide. The third row shows that the outcome
  // is not the worse of the two: Inconclusive on the left stays Inconclusive although the right
  // would say Invalid, and the right validator is called 0 times.
  const Case cases[] = {
      {ValidationResultEnum::Valid, ValidationResultEnum::Invalid, ValidationResultEnum::Invalid, 1},
      {ValidationResultEnum::Valid, ValidationResultEnum::Inconclusive, ValidationResultEnum::Inconclusive, 1},
      {ValidationResultEnum::Inconclusive, ValidationResultEnum::Invalid, ValidationResultEnum::Inconclusive, 0},
      {ValidationResultEnum::Invalid, ValidationResultEnum::Valid, ValidationResultEnum::Invalid, 0},
  };
  for (const Case& c : cases) {
    int leftCalls = 0, rightCalls = 0;
    const MatchPtr left = MatchFactory::validatable(AnyValue(1), nullptr, Counting(c.left, leftCalls));
    const MatchPtr right = MatchFactory::validatable(AnyValue(2), nullptr, Counting(c.right, rightCalls));
    // The operands carry separate counters, so rightCalls tells whether the right side was
    // skipped, which the result alone cannot show for every row.
    EXPECT_EQ(MatchFuncs::combine(left, right)->validate(), c.expected) << c.left.Text();
    EXPECT_EQ(rightCalls, c.rightCalls) << c.left.Text();
    // A validatable match validates its base first.
    rightCalls = 0;
    // The same table must hold when `left` is the base and c.right belongs to the match itself.
    EXPECT_EQ(MatchFactory::validatable(AnyValue(3), left, Counting(c.right, rightCalls))->validate(), c.expected);
    EXPECT_EQ(rightCalls, c.rightCalls);
  }
  // A result made from 7 is not one that and_ can combine, so it throws instead of falling through
  // to the right side.
  EXPECT_EQ(Message([] { (void)ValidationResultEnum{7}.and_([] { return ValidationResultEnum::Valid; }); }), "not reachable");
  EXPECT_EQ(ValidationResultEnum::Valid.Text(), "ValidationResultEnum(result=1)");
}

TEST(Matches, TextsOfTheDerivedKinds) {
  const MatchPtr m = Plain(4);
  const MatchPtr based = MatchFuncs::withValue(m, AnyValue::of(std::string("v")));
  EXPECT_EQ(based->Text(), "(v, 4)");
  EXPECT_EQ(based->validate(), ValidationResultEnum::Valid);
  // A merged match has Unit as its value, not the value of either side; both operands stay visible
  // in the text, the right one in its own "(value, base)" form.
  EXPECT_EQ(MatchFuncs::combine(m, based)->Text(), "Merged(value=Unit, left=4, right=(v, 4))");
  EXPECT_EQ(Plain(4)->Hash(), 4);
  // An empty AnyValue is accepted as a match value: it hashes to 0 and prints as "null".
  EXPECT_EQ(std::make_shared<const ValueMatch>(AnyValue())->Hash(), 0);
  EXPECT_EQ(std::make_shared<const ValueMatch>(AnyValue())->Text(), "null");
}

TEST(Matches, FailureIsValidButCannotBeRead) {
  const auto x = std::make_exception_ptr(quill::util::IllegalStateException("boom"));
  const MatchPtr failure = MatchFactory::failure(x);
  EXPECT_EQ(failure->validate(), ValidationResultEnum::Valid);
  // Reading twice checks that the first throw does not use up the stored exception; both reads
  // must report the same cause.
  for (int i = 0; i < 2; ++i) {
    try {
      (void)failure->value();
      ADD_FAILURE() << "value was read";
    } catch (const QueryFailedException& e) {
      EXPECT_STREQ(e.what(), "Query has failed");
      EXPECT_EQ(e.cause(), x);
    }
  }
  EXPECT_THROW(failure->observableSubmatches(), QueryFailedException);
  // Failures compare by identity: two made from the same exception pointer are still different
  // matches, and a failure equals itself.
  EXPECT_FALSE(failure->Equals(*MatchFactory::failure(x)));
  EXPECT_TRUE(failure->Equals(*failure));
}

TEST(ObservableMatches, InvalidationRunsCallbacksOnceBetweenTheTwoStates) {
  const auto m = Observable(Plain(3));
  std::vector<std::string> seen;
  auto registration = m->beforeInvalidation([&](InvalidationReason r) {
    // The callback records what it can observe while it runs. For Unsatisfied the state is then 1
    // and wasInvalidated() is still false, hence the expected "unsatisfied 1 live".
    seen.push_back((r == InvalidationReason::Unsatisfied ? "unsatisfied " : "disposed ") + std::to_string(m->state()) +
                   (m->wasInvalidated() ? " gone" : " live"));
  });
  auto dropped = m->beforeInvalidation([&](InvalidationReason) { seen.push_back("dropped"); });
  // A registration disposed before the invalidation must stay silent, so "dropped" may not appear
  // in `seen`.
  dropped.Dispose();
  EXPECT_EQ(m->value().asInt(), 3);
  EXPECT_EQ(m->observableSubmatches(), (std::vector<ObservableMatchPtr>{m}));
  m->invalidate(InvalidationReason::Unsatisfied);
  EXPECT_EQ(seen, (std::vector<std::string>{"unsatisfied 1 live"}));
  EXPECT_EQ(m->state(), ObservableMatch::kUnsatisfied);
  // The second call moves the state from 3 to 4 but finds the job already completed, so `seen`
  // keeps its single entry.
  m->invalidate(InvalidationReason::Disposed);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(m->state(), ObservableMatch::kDisposed);
  // Registering late runs at once with the reason of the state now.
  m->beforeInvalidation([&](InvalidationReason r) { seen.push_back(r == InvalidationReason::Disposed ? "late disposed" : "late"); });
  EXPECT_EQ(seen.back(), "late disposed");
}

TEST(ObservableMatches, IdentityAndTextAndSubmatchesOfWrappingMatches) {
  const auto a = Observable(Plain(1));
  const auto b = Observable(Plain(1));
  EXPECT_FALSE(a->Equals(*b));
  // One observable match sits beneath a withValue wrapper and the other is a direct operand. The
  // walk has to reach through the wrapper and report the left side before the right.
  const MatchPtr merged = MatchFuncs::combine(MatchFuncs::withValue(a, AnyValue(9)), b);
  EXPECT_EQ(merged->observableSubmatches(), (std::vector<ObservableMatchPtr>{a, b}));
  const std::string text = a->Text();
  EXPECT_EQ(text.front(), '(');
  // The text begins with the job's own text, which the test does not pin down, so only the opening
  // bracket and the part after the job are checked. The final 1 is the inner match's value.
  EXPECT_NE(text.find(" NodeId(id=4294967296) 1)"), std::string::npos) << text;
  EXPECT_EQ(NodeId::Of(1, 1).Text(), "NodeId(id=4294967297)");
  EXPECT_EQ(ValidationResult::Invalid(a), ValidationResult::Invalid(a));
  // The two markers wrap equal values but are distinct objects, and an observable match equals
  // only itself, so the results differ.
  EXPECT_FALSE(ValidationResult::Invalid(a) == ValidationResult::Invalid(b));
  EXPECT_EQ(ValidationResult::From(ValidationResultEnum::Invalid, a).Text(), "Invalid(marker=" + a->Text() + ")");
  // The marker is passed in both cases, but an Inconclusive result does not show it.
  EXPECT_EQ(ValidationResult::From(ValidationResultEnum::Inconclusive, a).Text(), "Inconclusive");
}

TEST(MatchLoss, CopiesKeepTheReasonAndChainTheOriginal) {
  auto reason = std::make_shared<const CancellationReason>(CancellationReason{"match terminated by rete", Plain(1)});
  const UnsatisfiedMatchException direct(reason);
  EXPECT_STREQ(direct.what(), "match terminated by rete");
  EXPECT_EQ(direct.cause(), nullptr);
  const auto original = std::make_exception_ptr(direct);
  // Handing over produces a new exception whose cause is the one passed in, while the reason stays
  // the same shared object. The direct exception above has no cause, so the chain here has one
  // link.
  const auto copy = quill::runtime::HandOver(original);
  try {
    std::rethrow_exception(copy);
  } catch (const UnsatisfiedMatchException& e) {
    EXPECT_EQ(e.reason(), reason);
    EXPECT_EQ(e.cause(), original);
  }
  EXPECT_TRUE(quill::runtime::IsCancellation(copy));
}

TEST(MatchLoss, ResultsAndTheirAbsentValues) {
  auto reason = std::make_shared<const CancellationReason>(CancellationReason{"condition invalidated", nullptr});
  // getOrNull gives nullopt both for a success without a value and for a failure, so a caller who
  // must tell them apart has to look at the result itself.
  EXPECT_EQ(WithMatchResultFuncs::getOrNull(WithMatchResult<int>::Success(std::nullopt)), std::nullopt);
  EXPECT_EQ(WithMatchResultFuncs::getOrNull(WithMatchResult<int>::Failure(reason)), std::nullopt);
  EXPECT_EQ(WithMatchResultFuncs::getOrNull(WithMatchResult<int>::Success(4)), 4);
  EXPECT_EQ(WithMatchResult<int>::Success(4).Text(), "Success(value=4)");
  EXPECT_EQ(WithMatchResult<int>::Failure(reason), WithMatchResult<int>::Failure(reason));
  // The copy has equal contents but another address. Failures compare their reason by pointer, so
  // the last check expects inequality.
  auto same = std::make_shared<const CancellationReason>(*reason);
  EXPECT_FALSE(WithMatchResult<int>::Failure(reason) == WithMatchResult<int>::Failure(same));
}

TEST(MatchLoss, ContextMatchesCompareInOrderAndFindTheInvalidated) {
  const auto a = Observable(Plain(1));
  const auto b = Observable(Plain(2));
  const ContextMatches ab({a, b});
  EXPECT_EQ(ab, ContextMatches({a, b}));
  EXPECT_FALSE(ab == ContextMatches({b, a}));
  EXPECT_EQ(ab.Hash(), ContextMatches({a, b}).Hash());
  EXPECT_EQ(ContextMatches().Text(), "ContextMatches(matches=[])");
  // plus() builds a new object and leaves its receiver as it was: three matches in the result,
  // still two in `ab`.
  const auto abc = ab.plus({Observable(Plain(3))});
  EXPECT_EQ(abc->matches().size(), 3u);
  EXPECT_EQ(ab.matches().size(), 2u);
  EXPECT_EQ(abc->firstInvalidated(), nullptr);
  // The sum holds the same match objects, so invalidating b shows through `abc` without rebuilding
  // it. The search passes over the live a in front and returns b.
  b->invalidate(InvalidationReason::Unsatisfied);
  EXPECT_EQ(abc->firstInvalidated(), b);
  // A plain match has no invalidation state to ask about, so the search throws a type error
  // instead of skipping it.
  EXPECT_THROW(ContextMatches({Plain(1)}).firstInvalidated(), quill::util::TypeErrorException);
}

}  // namespace
