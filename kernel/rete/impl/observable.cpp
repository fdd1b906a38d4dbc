/*
 * Wraps each match of a query in an observable match that can be invalidated later. One map per
 * producer ties the plain match to its wrapper: an assertion fills it, a retraction takes the
 * wrapper out, and closing the scope invalidates what is left. Lookup goes by match equality, so a
 * retraction need not carry the same object.
 */
#include "kernel/rete/impl/observable.h"

#include "kernel/rete/impl/adaptive.h"
#include "kernel/rete/rete_logger.h"

namespace quill::kernel::rete::impl {

namespace {

using ObservableMatches = AdaptiveMap<MatchPtr, ObservableMatchPtr, MatchHash, MatchEq>;

class ObservableProducer final : public Producer {
 public:
  ObservableProducer(ProducerPtr inner, std::shared_ptr<ObservableMatches> matches, const void* owner, NodeId id)
      : inner_(std::move(inner)), matches_(std::move(matches)), owner_(owner), id_(id) {}

  void collectImpl(const SubscriptionScopePtr& scope, const CollectorPtr& collector) override {
    // Captures copies instead of this, so the collector does not depend on the producer's
    // lifetime.
    scope->collect(inner_, Collector::of([matches = matches_, collector, owner = owner_, id = id_](const Token& token) {
      if (token.added) {
        // A second assertion of a match it holds keeps the first one's observable match.
        if (matches->containsKey(token.match)) return;
        auto observable = std::make_shared<const ObservableMatch>(id, owner, token.match);
        // Stored before it is passed on, so a retraction that arrives during the call finds it.
        matches->put(token.match, observable);
        collector->invoke(Token{true, observable});
        return;
      }
      auto removed = matches->remove(token.match);
      if (!removed) {
        ReteLog::logger().Warn([&] {
          return "rete retracts match that we have never had " + token.match->Text() + ", might be a problem with value semantics";
        });
        return;
      }
      (*removed)->invalidate(InvalidationReason::Unsatisfied);
      // Sends the very object that was asserted, invalidated before the collector sees the
      // retraction.
      collector->invoke(Token{false, *removed});
    }));
  }

 private:
  ProducerPtr inner_;
  std::shared_ptr<ObservableMatches> matches_;
  const void* owner_;
  NodeId id_;
};

class ObservableQuery final : public QueryBase {
 public:
  ObservableQuery(QueryPtr query, const void* owner, NodeId id) : query_(std::move(query)), owner_(owner), id_(id) {}

  ProducerPtr producerImpl(const QueryScopePtr& scope) const override {
    auto matches = std::make_shared<ObservableMatches>();
    // Retracted matches have already left the map, so Disposed reaches only those still held. The
    // handle shares the map and works even once the producer is gone.
    scope->attach(Subscription::of([matches] {
      matches->forEachEntry([](const MatchPtr&, const ObservableMatchPtr& m) { m->invalidate(InvalidationReason::Disposed); });
    }));
    return std::make_shared<ObservableProducer>(scope->producer(query_), std::move(matches), owner_, id_);
  }
  std::string Text() const override { return "observable(" + query_->Text() + ")"; }

 private:
  QueryPtr query_;
  const void* owner_;
  NodeId id_;
};

}  // namespace

QueryPtr ObservableMatchFuncs::observable(QueryPtr query, const void* owner, NodeId observerId) {
  return std::make_shared<const ObservableQuery>(std::move(query), owner, observerId);
}

}  // namespace quill::kernel::rete::impl
