#pragma once
// Match-loss results and the matches a task depends on. Losing a match is a cancellation, not an
// error: UnsatisfiedMatchException belongs to the runtime's cancellation family, and work bound to
// matches reports its end as a WithMatchResult. ContextMatches travels in the task context.

#include "kernel/rete/matches/match.h"
#include "kernel/runtime/context.h"
#include "kernel/runtime/errors.h"

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::kernel::rete {

// Why a match-bound piece of work ends. Compared by identity.
struct CancellationReason {
  std::string message;
  // The match whose loss is reported; none when no single match is to blame.
  MatchPtr match;
};
using CancellationReasonPtr = std::shared_ptr<const CancellationReason>;
// "CancellationReason(message=.., match=..)"
std::string TextOf(const CancellationReasonPtr& reason);

class UnsatisfiedMatchException : public runtime::CancellationException, public runtime::CopyableError {
 public:
  explicit UnsatisfiedMatchException(CancellationReasonPtr reason, std::exception_ptr cause = nullptr)
      : runtime::CancellationException(reason->message, std::move(cause)), reason_(std::move(reason)) {}
  const CancellationReasonPtr& reason() const { return reason_; }
  // The same reason, caused by the failure it was copied from.
  std::exception_ptr CreateCopy(const std::exception_ptr& self) const override {
    return std::make_exception_ptr(UnsatisfiedMatchException(reason_, self));
  }

 private:
  CancellationReasonPtr reason_;
};

// Success with the work's value, or Failure with the reason the work lost its match.
template <class T>
class WithMatchResult {
 public:
  static WithMatchResult Success(std::optional<T> value) { return WithMatchResult(std::move(value), nullptr); }
  static WithMatchResult Failure(CancellationReasonPtr reason) { return WithMatchResult(std::nullopt, std::move(reason)); }

  bool isSuccess() const { return reason_ == nullptr; }
  const std::optional<T>& value() const { return value_; }
  const CancellationReasonPtr& reason() const { return reason_; }

  // Successes by value, failures by the identity of their reasons.
  bool operator==(const WithMatchResult& other) const {
    return isSuccess() ? other.isSuccess() && value_ == other.value_ : reason_ == other.reason_;
  }
  // "Success(value=..)" or "Failure(reason=..)"
  std::string Text() const {
    if (!isSuccess()) return "Failure(reason=" + TextOf(reason_) + ")";
    return "Success(value=" + (value_ ? records::ValueText(*value_) : std::string("null")) + ")";
  }

 private:
  WithMatchResult(std::optional<T> value, CancellationReasonPtr reason) : value_(std::move(value)), reason_(std::move(reason)) {}
  std::optional<T> value_;
  CancellationReasonPtr reason_;
};

struct WithMatchResultFuncs {
  template <class T>
  static std::optional<T> getOrNull(const WithMatchResult<T>& result) {
    return result.isSuccess() ? result.value() : std::nullopt;
  }
};

// The observable matches a task depends on, outermost first. Replaced, never changed.
class ContextMatches final : public runtime::ContextElement {
 public:
  static constexpr runtime::ContextKey kKey{"ContextMatches"};
  using List = std::shared_ptr<const std::vector<MatchPtr>>;

  explicit ContextMatches(std::vector<MatchPtr> matches = {})
      : matches_(std::make_shared<const std::vector<MatchPtr>>(std::move(matches))) {}
  explicit ContextMatches(List matches) : matches_(std::move(matches)) {}

  const runtime::ContextKey* key() const override { return &kKey; }
  const std::vector<MatchPtr>& matches() const { return *matches_; }
  // This list followed by `more`.
  std::shared_ptr<ContextMatches> plus(const std::vector<MatchPtr>& more) const;
  // The first listed observable match that has been invalidated, or none. A listed match that is not
  // an observable match is a TypeErrorException.
  ObservableMatchPtr firstInvalidated() const;

  bool operator==(const ContextMatches& other) const;
  int32_t Hash() const;
  // "ContextMatches(matches=[..])"
  std::string Text() const override;

 private:
  List matches_;
};

}  // namespace quill::kernel::rete
