#pragma once
// Matches: the results of rete queries. A match carries its value, the observable matches it rests on,
// and a check against the database bound to the current thread of whether it still holds. Matches are
// values: they compare and hash by content (Failure and ObservableMatch by identity).

#include "kernel/rete/matches/any_value.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quill::kernel::rete {

namespace impl {
class ObservableMatch;
}

// The compact validation result: Invalid 0, Valid 1, Inconclusive 2.
struct ValidationResultEnum {
  int32_t result;

  static const ValidationResultEnum Invalid;
  static const ValidationResultEnum Valid;
  static const ValidationResultEnum Inconclusive;

  // Left-biased: the right side is asked only when this one is Valid. Another `result` is an
  // IllegalStateException "not reachable".
  ValidationResultEnum and_(const std::function<ValidationResultEnum()>& rhs) const;

  bool operator==(const ValidationResultEnum&) const = default;
  int32_t Hash() const { return result; }
  // "ValidationResultEnum(result=1)"
  std::string Text() const { return "ValidationResultEnum(result=" + std::to_string(result) + ")"; }
};
inline constexpr ValidationResultEnum ValidationResultEnum::Invalid{0};
inline constexpr ValidationResultEnum ValidationResultEnum::Valid{1};
inline constexpr ValidationResultEnum ValidationResultEnum::Inconclusive{2};

using ObservableMatchPtr = std::shared_ptr<const impl::ObservableMatch>;
using Validator = std::function<ValidationResultEnum()>;

class Match : public std::enable_shared_from_this<Match> {
 public:
  virtual ~Match() = default;
  virtual AnyValue value() const = 0;
  // Calls `visit` with each observable match this one rests on, in order, while it returns true.
  // Builds nothing; answers whether the walk went to the end.
  virtual bool visitObservableSubmatches(const std::function<bool(const ObservableMatchPtr&)>& visit) const = 0;
  // Against the database bound to the current thread.
  virtual ValidationResultEnum validate() const = 0;
  virtual bool Equals(const Match& other) const = 0;
  virtual int32_t Hash() const = 0;
  virtual std::string Text() const = 0;

  // The walk gathered into a list.
  std::vector<ObservableMatchPtr> observableSubmatches() const;
};
using MatchPtr = std::shared_ptr<const Match>;

struct MatchHash {
  size_t operator()(const MatchPtr& m) const { return static_cast<uint32_t>(m->Hash()); }
};
struct MatchEq {
  bool operator()(const MatchPtr& a, const MatchPtr& b) const { return a == b || a->Equals(*b); }
};
// "null" for an absent match.
std::string TextOf(const MatchPtr& match);
// "[a, b]"
std::string TextOf(const std::vector<MatchPtr>& matches);

class ValueMatch final : public Match {
 public:
  explicit ValueMatch(AnyValue value) : value_(std::move(value)), hash_(value_.Hash()) {}
  ValueMatch(AnyValue value, int32_t hash) : value_(std::move(value)), hash_(hash) {}
  AnyValue value() const override { return value_; }
  bool visitObservableSubmatches(const std::function<bool(const ObservableMatchPtr&)>&) const override { return true; }
  ValidationResultEnum validate() const override { return ValidationResultEnum::Valid; }
  bool Equals(const Match& other) const override;
  int32_t Hash() const override { return hash_; }
  // The value's text.
  std::string Text() const override { return value_.Text(); }

 private:
  AnyValue value_;
  int32_t hash_;
};

// The same evidence as `base`, with another value.
class BasedMatch final : public Match {
 public:
  BasedMatch(AnyValue value, MatchPtr base);
  AnyValue value() const override { return value_; }
  const MatchPtr& base() const { return base_; }
  bool visitObservableSubmatches(const std::function<bool(const ObservableMatchPtr&)>& visit) const override {
    return base_->visitObservableSubmatches(visit);
  }
  ValidationResultEnum validate() const override { return base_->validate(); }
  bool Equals(const Match& other) const override;
  int32_t Hash() const override { return hash_; }
  // "(value, base)"
  std::string Text() const override { return "(" + value_.Text() + ", " + base_->Text() + ")"; }

 private:
  AnyValue value_;
  MatchPtr base_;
  int32_t hash_;
};

// A value with its own validator on top of an optional base. The validator takes no part in equality.
class ValidatableMatch final : public Match {
 public:
  ValidatableMatch(AnyValue value, MatchPtr base, Validator validator);
  AnyValue value() const override { return value_; }
  const MatchPtr& base() const { return base_; }
  bool visitObservableSubmatches(const std::function<bool(const ObservableMatchPtr&)>& visit) const override {
    return !base_ || base_->visitObservableSubmatches(visit);
  }
  ValidationResultEnum validate() const override;
  bool Equals(const Match& other) const override;
  int32_t Hash() const override { return hash_; }
  // "(value base)", "null" for no base
  std::string Text() const override { return "(" + value_.Text() + " " + TextOf(base_) + ")"; }

 private:
  AnyValue value_;
  MatchPtr base_;
  Validator validator_;
  int32_t hash_;
};

// The same for a 32-bit integer value, held as a plain integer; its hash is computed on request.
class ValidatableIntMatch final : public Match {
 public:
  ValidatableIntMatch(int32_t value, MatchPtr base, Validator validator)
      : value_(value), base_(std::move(base)), validator_(std::move(validator)) {}
  AnyValue value() const override { return AnyValue(value_); }
  int32_t intValue() const { return value_; }
  const MatchPtr& base() const { return base_; }
  bool visitObservableSubmatches(const std::function<bool(const ObservableMatchPtr&)>& visit) const override {
    return !base_ || base_->visitObservableSubmatches(visit);
  }
  ValidationResultEnum validate() const override;
  bool Equals(const Match& other) const override;
  int32_t Hash() const override;
  std::string Text() const override { return "(" + std::to_string(value_) + " " + TextOf(base_) + ")"; }

 private:
  int32_t value_;
  MatchPtr base_;
  Validator validator_;
};

// Two matches joined: valid while both are.
class Merged final : public Match {
 public:
  Merged(AnyValue value, MatchPtr left, MatchPtr right);
  AnyValue value() const override { return value_; }
  const MatchPtr& left() const { return left_; }
  const MatchPtr& right() const { return right_; }
  bool visitObservableSubmatches(const std::function<bool(const ObservableMatchPtr&)>& visit) const override {
    return left_->visitObservableSubmatches(visit) && right_->visitObservableSubmatches(visit);
  }
  ValidationResultEnum validate() const override {
    return left_->validate().and_([this] { return right_->validate(); });
  }
  bool Equals(const Match& other) const override;
  int32_t Hash() const override { return hash_; }
  // "Merged(value=.., left=.., right=..)"
  std::string Text() const override {
    return "Merged(value=" + value_.Text() + ", left=" + left_->Text() + ", right=" + right_->Text() + ")";
  }

 private:
  AnyValue value_;
  MatchPtr left_;
  MatchPtr right_;
  int32_t hash_;
};

// The result of a query whose producer failed. Its value and submatches cannot be read.
class FailureMatch final : public Match {
 public:
  explicit FailureMatch(std::exception_ptr x);
  const std::exception_ptr& x() const { return x_; }
  // RuntimeException "Query has failed" caused by x.
  AnyValue value() const override;
  bool visitObservableSubmatches(const std::function<bool(const ObservableMatchPtr&)>& visit) const override;
  ValidationResultEnum validate() const override { return ValidationResultEnum::Valid; }
  bool Equals(const Match& other) const override { return this == &other; }
  int32_t Hash() const override;
  // "Failure(<message of x>)"
  std::string Text() const override;

 private:
  [[noreturn]] void Fail() const;
  std::exception_ptr x_;
};

// The failure raised when reading a failed match.
QUILL_DECLARE_ERROR(QueryFailedException, util::Error);

struct MatchFactory {
  static MatchPtr failure(std::exception_ptr x);
  // A ValidatableIntMatch for a 32-bit integer value, else a ValidatableMatch.
  static MatchPtr validatable(AnyValue value, MatchPtr base, Validator validator);
};

struct MatchFuncs {
  static ValidationResultEnum asValidationResult(bool valid) {
    return valid ? ValidationResultEnum::Valid : ValidationResultEnum::Invalid;
  }
  // A Merged of unit value.
  static MatchPtr combine(MatchPtr left, MatchPtr right);
  // A BasedMatch: the same evidence, a new value.
  static MatchPtr withValue(MatchPtr match, AnyValue value);
};

// The closed family the spin interceptor reports: Valid, Invalid(marker), Inconclusive.
class ValidationResult {
 public:
  enum class Kind { kValid, kInvalid, kInconclusive };
  static ValidationResult Valid() { return ValidationResult(Kind::kValid, nullptr); }
  static ValidationResult Inconclusive() { return ValidationResult(Kind::kInconclusive, nullptr); }
  static ValidationResult Invalid(ObservableMatchPtr marker);
  // Invalid with `marker` under validation for Invalid, else the matching variant.
  static ValidationResult From(ValidationResultEnum result, const ObservableMatchPtr& marker);

  Kind kind() const { return kind_; }
  const ObservableMatchPtr& marker() const { return marker_; }
  ValidationResult and_(const std::function<ValidationResult()>& rhs) const {
    return kind_ == Kind::kValid ? rhs() : *this;
  }
  // Invalid ones are equal when their markers are the same object.
  bool operator==(const ValidationResult& other) const { return kind_ == other.kind_ && marker_ == other.marker_; }
  int32_t Hash() const;
  // "Valid", "Inconclusive", "Invalid(marker=..)"
  std::string Text() const;

 private:
  ValidationResult(Kind kind, ObservableMatchPtr marker) : kind_(kind), marker_(std::move(marker)) {}
  Kind kind_;
  ObservableMatchPtr marker_;
};

}  // namespace quill::kernel::rete
