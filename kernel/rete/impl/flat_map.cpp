/*
 * Turns the matches of an outer producer into matches for the values a function returns on them,
 * and keeps those results current. An asserted outer match runs the function with its reads
 * recorded, sends out and stores the sub matches, and subscribes to the recorded patterns. That
 * subscription leads back to revalidate, which runs the function again, sends only the difference
 * and returns the new patterns. A retracted outer match closes the subscription and withdraws what
 * was stored. matchInfos_ links these steps, so a retraction needs an earlier assertion.
 */
#include "kernel/rete/impl/flat_map.h"

#include "kernel/rete/impl/adaptive.h"
#include "kernel/rete/impl/nodes.h"
#include "kernel/rete/impl/propagation.h"
#include "kernel/rete/rete_logger.h"

#include <unordered_set>

namespace quill::kernel::rete::impl {

namespace {

std::string SetText(const std::vector<AnyValue>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += values[i].Text();
  }
  return out + "]";
}

// Order does not count: [1, 2] and [2, 1] agree, [1, 2] and [1, 3] do not.
bool SameSet(const std::vector<AnyValue>& a, const std::vector<AnyValue>& b) {
  if (a.size() != b.size()) return false;
  const std::unordered_set<AnyValue, AnyValueHash> other(b.begin(), b.end());
  for (const AnyValue& v : a) {
    if (!other.count(v)) return false;
  }
  return true;
}

using SubMatches = AdaptiveMap<AnyValue, MatchPtr, AnyValueHash>;

// What one outer match has produced: its sub matches by value, and the subscription that watches
// the reads behind them.
struct MatchInfo {
  SubMatches matches;
  SubscriptionPtr subscription;
};

class FlatMapNode final : public Producer, public std::enable_shared_from_this<FlatMapNode> {
 public:
  FlatMapNode(QueryScopePtr scope, ElementFunctionPtr f, std::string name)
      : scope_(std::move(scope)), f_(std::move(f)), name_(std::move(name)), broadcaster_(BroadcasterImpl::Create()) {}

  // Kept apart from the constructor because shared_from_this works only once a shared_ptr owns the
  // node; flatMap creates the node first and then calls this.
  void start(const ProducerPtr& outer) {
    scope_->collect(outer, Collector::of([self = shared_from_this()](const Token& token) {
      token.added ? self->outerAsserted(token.match) : self->outerRetracted(token.match);
    }));
  }

  // Replays the stored sub matches as assertions before joining the broadcaster, so a late
  // collector also learns of results sent out before it came.
  void collectImpl(const SubscriptionScopePtr& scope, const CollectorPtr& emit) override {
    matchInfos_.forEachEntry([&](const MatchPtr&, const std::shared_ptr<MatchInfo>& info) {
      info->matches.forEachEntry([&](const AnyValue&, const MatchPtr& sub) { emit->invoke(Token{true, sub}); });
    });
    scope->collect(broadcaster_, emit);
  }

  LongSetPtr revalidate(const MatchPtr& m) {
    // No entry means the outer match is not held, so nothing is computed or sent.
    auto* found = matchInfos_.get(m);
    if (!found) return std::make_shared<const LongSet>(16, 0.75f);
    MatchInfo& info = **found;
    auto [result, patterns] = FlatMapFuncs::trackReads([&] { return (*f_)(m); });
    // Gathered first and removed later, since the map must not change during its own walk. With a
    // and b stored and a new result of b and c, a vanishes, c appears, and b keeps its match
    // without any token.
    std::vector<AnyValue> vanished;
    info.matches.forEachEntry([&](const AnyValue& v, const MatchPtr&) {
      if (std::find(result.begin(), result.end(), v) == result.end()) vanished.push_back(v);
    });
    std::vector<AnyValue> appeared;
    for (const AnyValue& v : result) {
      if (!info.matches.containsKey(v)) appeared.push_back(v);
    }
    // What leaves the result travels under the database in which it held.
    PropagationDatabases::underDbBefore([&] {
      for (const AnyValue& v : vanished) {
        // The value was just seen in the map, so failing to find it again points to a hash that
        // changed after it was stored.
        if (auto sub = info.matches.remove(v)) {
          broadcaster_->invoke(Token{false, *sub});
        } else {
          ReteLog::logger().Warn([&] { return "the value " + v.Text() + " might have non stable hash code"; });
        }
      }
    });
    for (const AnyValue& v : appeared) {
      MatchPtr sub = subMatch(v, m);
      info.matches.put(v, sub);
      broadcaster_->invoke(Token{true, sub});
    }
    return patterns;
  }

 private:
  MatchPtr subMatch(const AnyValue& v, const MatchPtr& m) const {
    // The check captures the function and the outer match, not the node, so a sub match can be
    // validated without keeping the node alive.
    return MatchFactory::validatable(v, m, [v, f = f_, m] { return FlatMapFuncs::validateFlatMapResult(v, *f, m); });
  }

  void outerAsserted(const MatchPtr& m) {
    auto [result, patterns] = FlatMapFuncs::trackReads([&] { return (*f_)(m); });
    // The second run is outside trackReads, so its reads add no patterns. It comes before anything
    // is sent or stored, so a throw leaves no partial result in this node.
    if (scope_->performAdditionalChecks()) {
      const std::vector<AnyValue> second = (*f_)(m);
      if (!SameSet(result, second)) {
        throw util::IllegalStateException("Function " + name_ +
                                          " produces different results on the same input, this will lead to bugs in "
                                          "production\nfirst invocation: " +
                                          SetText(result) + ", second: " + SetText(second));
      }
    }
    auto info = std::make_shared<MatchInfo>();
    for (const AnyValue& v : result) {
      MatchPtr sub = subMatch(v, m);
      info->matches.put(v, sub);
      broadcaster_->invoke(Token{true, sub});
    }
    class Port final : public RevalidationPort {
     public:
      Port(std::shared_ptr<FlatMapNode> node, MatchPtr m) : node_(std::move(node)), m_(std::move(m)) {}
      LongSetPtr revalidate() override { return node_->revalidate(m_); }

     private:
      std::shared_ptr<FlatMapNode> node_;
      MatchPtr m_;
    };
    // Each outer match gets a subscription of its own, so retracting one stops its revalidation
    // without touching the others.
    info->subscription = scope_->scope([&](const SubscriptionScopePtr& s) {
      s->subscribe(std::move(patterns), std::make_shared<Port>(shared_from_this(), m));
    });
    matchInfos_.put(m, std::move(info));
  }

  void outerRetracted(const MatchPtr& m) {
    // The entry is taken out first and the function is not run again: the tokens sent below carry
    // the very sub matches that were stored.
    auto info = matchInfos_.remove(m);
    if (!info) throw util::IllegalStateException("no matches found for " + m->Text() + ", nothing to unmatch");
    (*info)->subscription->close();
    (*info)->matches.forEachEntry([&](const AnyValue&, const MatchPtr& sub) { broadcaster_->invoke(Token{false, sub}); });
  }

  QueryScopePtr scope_;
  ElementFunctionPtr f_;
  std::string name_;
  std::shared_ptr<BroadcasterImpl> broadcaster_;
  AdaptiveMap<MatchPtr, std::shared_ptr<MatchInfo>, MatchHash, MatchEq> matchInfos_;
};

// Adds each witnessed pattern to a set shared with the caller, who can read it once the tracked
// function has run.
class Recording final : public tendrildb::ReadTrackingContext {
 public:
  explicit Recording(std::shared_ptr<LongSet> patterns) : patterns_(std::move(patterns)) {}
  void witness(tendrildb::PatternHash pattern) override { patterns_->add(pattern); }

 private:
  std::shared_ptr<LongSet> patterns_;
};

}  // namespace

ProducerPtr FlatMapFuncs::flatMap(const QueryScopePtr& scope, const ProducerPtr& outer, ElementFunctionPtr f, std::string name) {
  auto node = std::make_shared<FlatMapNode>(scope, std::move(f), std::move(name));
  node->start(outer);
  return node;
}

std::shared_ptr<tendrildb::ReadTrackingContext> FlatMapFuncs::Recorder(const std::shared_ptr<LongSet>& patterns) {
  return std::make_shared<Recording>(patterns);
}

ValidationResultEnum FlatMapFuncs::validateFlatMapResult(const AnyValue& value, const ElementFunction& f, const MatchPtr& match) {
  const std::vector<AnyValue> now = f(match);
  // A value that is gone gives Inconclusive, not a firm refusal. Each check costs a full run of f
  // and a linear search of its result.
  return std::find(now.begin(), now.end(), value) != now.end() ? ValidationResultEnum::Valid : ValidationResultEnum::Inconclusive;
}

}  // namespace quill::kernel::rete::impl
