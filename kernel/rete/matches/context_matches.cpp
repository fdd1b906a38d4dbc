/*
 * Builds, searches and compares the list of matches a task carries in its context. Every operation
 * leaves the shared list as it is, so extending it yields a new object.
 */
#include "kernel/rete/matches/context_matches.h"

#include "kernel/rete/matches/node_id.h"
#include "kernel/rete/matches/observable_match.h"

namespace quill::kernel::rete {

std::string TextOf(const CancellationReasonPtr& reason) {
  if (!reason) return "null";
  return "CancellationReason(message=" + reason->message + ", match=" + TextOf(reason->match) + ")";
}

std::shared_ptr<ContextMatches> ContextMatches::plus(const std::vector<MatchPtr>& more) const {
  std::vector<MatchPtr> all = *matches_;
  all.insert(all.end(), more.begin(), more.end());
  return std::make_shared<ContextMatches>(std::move(all));
}

// Stops at the first invalidated match, so an entry of another kind raises the type error only
// when it stands before that one. A null entry fails the cast too.
ObservableMatchPtr ContextMatches::firstInvalidated() const {
  for (const MatchPtr& m : *matches_) {
    auto observable = std::dynamic_pointer_cast<const impl::ObservableMatch>(m);
    if (!observable) throw util::TypeErrorException(TextOf(m) + " cannot be cast to ObservableMatch");
    if (observable->wasInvalidated()) return observable;
  }
  return nullptr;
}

bool ContextMatches::operator==(const ContextMatches& other) const {
  if (matches_->size() != other.matches_->size()) return false;
  for (size_t i = 0; i < matches_->size(); ++i) {
    if (!MatchEq()((*matches_)[i], (*other.matches_)[i])) return false;
  }
  return true;
}

int32_t ContextMatches::Hash() const {
  // Unsigned arithmetic wraps on overflow. An empty list gives 1; hashes 5 and 7 give 31 * (31 * 1
  // + 5) + 7 = 1123.
  uint32_t h = 1;
  for (const MatchPtr& m : *matches_) h = 31 * h + static_cast<uint32_t>(m->Hash());
  return static_cast<int32_t>(h);
}

std::string ContextMatches::Text() const { return "ContextMatches(matches=" + TextOf(*matches_) + ")"; }

}  // namespace quill::kernel::rete
