/*
 * Collects matches that enter or leave a result and delivers them to observers in batches. Tokens
 * go one by one into MutableTokenSet, which keeps only the net change; a TokenSet then shares
 * those sets and walks them for a receiver. Because of the sharing, later adds show through a
 * TokenSet already taken.
 */
#include "kernel/rete/tokens.h"

namespace quill::kernel::rete {

std::string TextOf(const MatchSet& set) {
  std::string out = "[";
  bool first = true;
  for (const MatchPtr& m : set) {
    if (!first) out += ", ";
    first = false;
    out += m->Text();
  }
  return out + "]";
}

bool SameMatches(const MatchSet& a, const MatchSet& b) {
  if (a.size() != b.size()) return false;
  // Looking one way is enough: the sizes are equal and sets hold no duplicates.
  for (const MatchPtr& m : a) {
    if (!b.count(m)) return false;
  }
  return true;
}

void TokenSet::forEach(const std::function<void(const Token&)>& f) const {
  for (const MatchPtr& m : *retracted_) f(Token{false, m});
  for (const MatchPtr& m : *asserted_) f(Token{true, m});
}

namespace {
class NoopTokens final : public OnTokens {
 public:
  void tokens(const TokenSet&) override {}
};
class FunctionTokens final : public OnTokens {
 public:
  explicit FunctionTokens(std::function<void(const TokenSet&)> f) : f_(std::move(f)) {}
  void tokens(const TokenSet& tokens) override { f_(tokens); }

 private:
  std::function<void(const TokenSet&)> f_;
};
}  // namespace

const std::shared_ptr<OnTokens>& OnTokens::noop() {
  static const std::shared_ptr<OnTokens> instance = std::make_shared<NoopTokens>();
  return instance;
}

std::shared_ptr<OnTokens> OnTokens::of(std::function<void(const TokenSet&)> f) {
  return std::make_shared<FunctionTokens>(std::move(f));
}

namespace impl {

void MutableTokenSet::add(const Token& token) {
  if (token.added) {
    // With m pending in retracted_, adding +m erases it and stores nothing.
    if (!retracted_ || retracted_->erase(token.match) == 0) Made(asserted_)->insert(token.match);
  } else {
    if (!asserted_ || asserted_->erase(token.match) == 0) Made(retracted_)->insert(token.match);
  }
}

const MatchSet& MutableTokenSet::Empty() {
  static const MatchSet empty;
  return empty;
}

}  // namespace impl
}  // namespace quill::kernel::rete
