/*
 * Holds the equality, hashing and validation of the match kinds and the factories that pick
 * between them. Matches form trees: hashes are combined from the value and the matches below, and
 * equality descends the same way. Validation starts at the base and reaches a match's own
 * validator only while the result is Valid. A failure match validates as Valid, yet reading its
 * value or submatches throws.
 */
#include "kernel/rete/matches/match.h"

#include "kernel/rete/matches/node_id.h"
#include "kernel/rete/matches/observable_match.h"
#include "kernel/util/hash_funcs.h"

namespace quill::kernel::rete {

namespace {

// Order counts: {2, 3} gives 31 * (31 * 1 + 2) + 3 = 1026, while {3, 2} gives 1056. Unsigned
// arithmetic makes overflow wrap.
int32_t Combine(std::initializer_list<int32_t> hashes) {
  uint32_t h = 1;
  for (int32_t part : hashes) h = 31 * h + static_cast<uint32_t>(part);
  return static_cast<int32_t>(h);
}
int32_t HashOrZero(const MatchPtr& m) { return m ? m->Hash() : 0; }
bool SameOrEqual(const MatchPtr& a, const MatchPtr& b) { return a == b || (a && b && a->Equals(*b)); }

}  // namespace

// An Inconclusive left side stays Inconclusive even if the right would be Invalid, since `rhs` is
// then never called.
ValidationResultEnum ValidationResultEnum::and_(const std::function<ValidationResultEnum()>& rhs) const {
  switch (result) {
    case 1: return rhs();
    case 0: return Invalid;
    case 2: return Inconclusive;
    default: throw util::IllegalStateException("not reachable");
  }
}

std::vector<ObservableMatchPtr> Match::observableSubmatches() const {
  std::vector<ObservableMatchPtr> out;
  // Returning true keeps the walk going to its end; a failure match anywhere on the way throws out
  // of it.
  visitObservableSubmatches([&](const ObservableMatchPtr& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

std::string TextOf(const MatchPtr& match) { return match ? match->Text() : "null"; }

bool ValueMatch::Equals(const Match& other) const {
  const auto* o = dynamic_cast<const ValueMatch*>(&other);
  // The cheap hash test comes first. A hash passed to the constructor takes part too, so equal
  // values given different hashes are unequal.
  return o && o->hash_ == hash_ && o->value_ == value_;
}

std::string TextOf(const std::vector<MatchPtr>& matches) {
  std::string out = "[";
  for (size_t i = 0; i < matches.size(); ++i) {
    if (i) out += ", ";
    out += TextOf(matches[i]);
  }
  return out + "]";
}

// `base` must not be null, as its hash is read here. The hash is taken from the members because
// the parameters have already been moved from.
BasedMatch::BasedMatch(AnyValue value, MatchPtr base)
    : value_(std::move(value)), base_(std::move(base)), hash_(Combine({value_.Hash(), base_->Hash()})) {}

bool BasedMatch::Equals(const Match& other) const {
  const auto* o = dynamic_cast<const BasedMatch*>(&other);
  return o && o->hash_ == hash_ && o->value_ == value_ && SameOrEqual(o->base_, base_);
}

ValidatableMatch::ValidatableMatch(AnyValue value, MatchPtr base, Validator validator)
    : value_(std::move(value)),
      base_(std::move(base)),
      validator_(std::move(validator)),
      hash_(Combine({value_.Hash(), HashOrZero(base_)})) {}

ValidationResultEnum ValidatableMatch::validate() const {
  // No base counts as Valid, which leaves the decision to the validator alone.
  const ValidationResultEnum r = base_ ? base_->validate() : ValidationResultEnum::Valid;
  return r.and_(validator_);
}

bool ValidatableMatch::Equals(const Match& other) const {
  const auto* o = dynamic_cast<const ValidatableMatch*>(&other);
  return o && o->hash_ == hash_ && o->value_ == value_ && SameOrEqual(o->base_, base_);
}

ValidationResultEnum ValidatableIntMatch::validate() const {
  const ValidationResultEnum r = base_ ? base_->validate() : ValidationResultEnum::Valid;
  return r.and_(validator_);
}

// A ValidatableMatch is never equal to this type, even with the same integer value and base.
bool ValidatableIntMatch::Equals(const Match& other) const {
  const auto* o = dynamic_cast<const ValidatableIntMatch*>(&other);
  return o && o->value_ == value_ && SameOrEqual(o->base_, base_);
}

// Same formula as ValidatableMatch, as an integer hashes as itself: value 7 without a base gives
// 31 * (31 + 7) + 0 = 1178.
int32_t ValidatableIntMatch::Hash() const { return Combine({value_, HashOrZero(base_)}); }

Merged::Merged(AnyValue value, MatchPtr left, MatchPtr right)
    : value_(std::move(value)),
      left_(std::move(left)),
      right_(std::move(right)),
      hash_(Combine({value_.Hash(), left_->Hash(), right_->Hash()})) {}

bool Merged::Equals(const Match& other) const {
  const auto* o = dynamic_cast<const Merged*>(&other);
  return o && o->hash_ == hash_ && o->value_ == value_ && SameOrEqual(o->left_, left_) && SameOrEqual(o->right_, right_);
}

// Refusing null here means Fail and Text can count on having an exception to report.
FailureMatch::FailureMatch(std::exception_ptr x) : x_(std::move(x)) {
  if (!x_) throw util::IllegalArgumentException("x");
}

void FailureMatch::Fail() const { throw QueryFailedException("Query has failed", x_); }
// Needs no return statement because Fail is declared noreturn.
AnyValue FailureMatch::value() const { Fail(); }
bool FailureMatch::visitObservableSubmatches(const std::function<bool(const ObservableMatchPtr&)>&) const { Fail(); }
// Goes by address to agree with Equals, which accepts only the same object.
int32_t FailureMatch::Hash() const { return impl::IdentityHash(this); }
std::string FailureMatch::Text() const { return "Failure(" + util::MessageOf(x_) + ")"; }

MatchPtr MatchFactory::failure(std::exception_ptr x) { return std::make_shared<const FailureMatch>(std::move(x)); }

MatchPtr MatchFactory::validatable(AnyValue value, MatchPtr base, Validator validator) {
  // Only present 32-bit integers take this branch; an absent value goes into a ValidatableMatch.
  if (value.isInt()) return std::make_shared<const ValidatableIntMatch>(value.asInt(), std::move(base), std::move(validator));
  return std::make_shared<const ValidatableMatch>(std::move(value), std::move(base), std::move(validator));
}

MatchPtr MatchFuncs::combine(MatchPtr left, MatchPtr right) {
  // Checked before construction because Merged reads the hash of both sides.
  if (!left || !right) throw util::IllegalArgumentException("combine needs two matches");
  return std::make_shared<const Merged>(AnyValue::of(Unit{}), std::move(left), std::move(right));
}

// `match` must not be null: BasedMatch hashes its base on construction.
MatchPtr MatchFuncs::withValue(MatchPtr match, AnyValue value) {
  return std::make_shared<const BasedMatch>(std::move(value), std::move(match));
}

ValidationResult ValidationResult::Invalid(ObservableMatchPtr marker) {
  return ValidationResult(Kind::kInvalid, std::move(marker));
}

// The marker is kept only for Invalid. Any number other than 0 or 1 ends as Inconclusive, where
// `and_` of the compact form would throw for an unknown one.
ValidationResult ValidationResult::From(ValidationResultEnum result, const ObservableMatchPtr& marker) {
  if (result == ValidationResultEnum::Valid) return Valid();
  if (result == ValidationResultEnum::Invalid) return Invalid(marker);
  return Inconclusive();
}

int32_t ValidationResult::Hash() const {
  // Valid hashes to 0 and Inconclusive to 2, their places in Kind, which differ from the compact
  // numbering where Valid is 1.
  return kind_ == Kind::kInvalid ? impl::IdentityHash(marker_.get()) : static_cast<int32_t>(kind_);
}

std::string ValidationResult::Text() const {
  switch (kind_) {
    case Kind::kValid: return "Valid";
    case Kind::kInconclusive: return "Inconclusive";
    case Kind::kInvalid: return "Invalid(marker=" + TextOf(marker_) + ")";
  }
  return "?";
}

}  // namespace quill::kernel::rete
