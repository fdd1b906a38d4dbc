#pragma once
// Tokens: one match entering (added) or leaving a result; token sets: the batch an observer receives
// per change, retractions iterated first; MutableTokenSet: the accumulator in which opposite tokens of
// equal matches cancel within one propagation run.

#include "kernel/rete/matches/match.h"

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

namespace quill::kernel::rete {

struct Token {
  bool added;
  MatchPtr match;

  bool operator==(const Token& other) const { return added == other.added && MatchEq()(match, other.match); }
  int32_t Hash() const { return 31 * (added ? 1231 : 1237) + match->Hash(); }
  // "Token(added=true, match=..)"
  std::string Text() const { return std::string("Token(added=") + (added ? "true" : "false") + ", match=" + match->Text() + ")"; }
};

using MatchSet = std::unordered_set<MatchPtr, MatchHash, MatchEq>;
// "[a, b]"
std::string TextOf(const MatchSet& set);
bool SameMatches(const MatchSet& a, const MatchSet& b);

class TokenSet {
 public:
  // The sets are shared, not copied.
  TokenSet(std::shared_ptr<const MatchSet> asserted, std::shared_ptr<const MatchSet> retracted)
      : asserted_(std::move(asserted)), retracted_(std::move(retracted)) {}

  const MatchSet& asserted() const { return *asserted_; }
  const MatchSet& retracted() const { return *retracted_; }
  bool empty() const { return asserted_->empty() && retracted_->empty(); }

  // Every retraction, then every assertion.
  void forEach(const std::function<void(const Token&)>& f) const;

  // Set equality by the matches' own equality.
  bool operator==(const TokenSet& other) const {
    return SameMatches(*asserted_, *other.asserted_) && SameMatches(*retracted_, *other.retracted_);
  }
  // "TokenSet(asserted=[..], retracted=[..])"
  std::string Text() const { return "TokenSet(asserted=" + TextOf(*asserted_) + ", retracted=" + TextOf(*retracted_) + ")"; }

 private:
  std::shared_ptr<const MatchSet> asserted_;
  std::shared_ptr<const MatchSet> retracted_;
};

// Receives an observer's token set per change.
class OnTokens {
 public:
  virtual ~OnTokens() = default;
  virtual void tokens(const TokenSet& tokens) = 0;
  // Ignores every token set.
  static const std::shared_ptr<OnTokens>& noop();
  static std::shared_ptr<OnTokens> of(std::function<void(const TokenSet&)> f);
};
using OnTokensPtr = std::shared_ptr<OnTokens>;

namespace impl {

// Compared by identity.
class MutableTokenSet {
 public:
  // An assertion cancels a pending retraction of an equal match, and the other way round.
  void add(const Token& token);
  // Shares the accumulator's sets.
  TokenSet asTokenSet() const { return TokenSet(Made(asserted_), Made(retracted_)); }
  void forEach(const std::function<void(const Token&)>& f) const { asTokenSet().forEach(f); }
  const MatchSet& asserted() const { return asserted_ ? *asserted_ : Empty(); }
  const MatchSet& retracted() const { return retracted_ ? *retracted_ : Empty(); }
  bool empty() const { return asserted().empty() && retracted().empty(); }

 private:
  static const MatchSet& Empty();
  // The sets are made on first use: most accumulators hold one side only.
  static const std::shared_ptr<MatchSet>& Made(std::shared_ptr<MatchSet>& set) {
    if (!set) set = std::make_shared<MatchSet>();
    return set;
  }
  mutable std::shared_ptr<MatchSet> asserted_;
  mutable std::shared_ptr<MatchSet> retracted_;
};

}  // namespace impl
}  // namespace quill::kernel::rete
