/*
 * Observed queries become nodes here, and database changes are run through them. Observing builds
 * the producers under the last known database, gathers their matches in a Propagation and starts
 * the observer with them. A change is matched against the subscription index and becomes tasks of
 * nodes; tokens that cross from a shared producer to its consumer become further tasks, until the
 * queue is empty and commit tells the observers. Both paths keep their run in propagation_ and
 * reset it on the way out, so they must not overlap.
 */
#include "kernel/rete/impl/network.h"

#include "kernel/rete/impl/interned_query.h"
#include "kernel/rete/impl/observable.h"
#include "kernel/rete/matches/observable_match.h"
#include "kernel/rete/rete_logger.h"
#include "kernel/tendrildb/db_context.h"
#include "kernel/tendrildb/novelty.h"

#include <algorithm>

namespace quill::kernel::rete::impl {

namespace {

const util::logging::KLogger& Log() { return ReteLog::logger(); }


// Binds a fresh context over `db` to the thread for the duration of f.
template <class F>
auto WithDb(const std::shared_ptr<const tendrildb::DB>& db, F&& f) {
  tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db));
  return f();
}

// Takes the place of a producer that could not be built. It emits no match but records the stored
// exception whenever it is collected, so an observer that joins a shared failed query in a later
// run learns of the failure too.
class FailingProducer final : public Producer {
 public:
  FailingProducer(std::exception_ptr x, std::function<void(std::exception_ptr)> record)
      : x_(std::move(x)), record_(std::move(record)) {}
  void collectImpl(const SubscriptionScopePtr&, const CollectorPtr&) override { record_(x_); }

 private:
  std::exception_ptr x_;
  std::function<void(std::exception_ptr)> record_;
};

}  // namespace

// The network's query scope: a node's subscription scope at a depth, plus producers for queries.
class NetworkQueryScope final : public QueryScope {
 public:
  NetworkQueryScope(ReteNetworkImpl* network, NodePtr node, int32_t depth, IdGenPtr idGen)
      : network_(network),
        node_(std::move(node)),
        depth_(depth),
        idGen_(std::move(idGen)),
        subscriptions_(ReteNetworkImplFuncs::subscriptionScope(node_->subscriptionTree(), node_.get(),
                                                               &network_->subscriptionIndex_, depth_)) {}

  // Passes on the scope's own depth; producerIn adds one for a query that is built inside the same
  // node.
  ProducerPtr producer(const QueryPtr& query) override { return network_->producerIn(query, node_, depth_, idGen_); }
  bool performAdditionalChecks() const override { return network_->performAdditionalChecks_; }

  SubscriptionPtr scope(const std::function<void(const SubscriptionScopePtr&)>& body) override {
    return subscriptions_->scope(body);
  }
  void subscribe(std::optional<tendrildb::EID> eid, std::optional<tendrildb::Attribute> attribute,
                 std::optional<tendrildb::Value> value, std::shared_ptr<DatomPort> port) override {
    subscriptions_->subscribe(eid, attribute, std::move(value), std::move(port));
  }
  void subscribe(LongSetPtr patterns, std::shared_ptr<RevalidationPort> port) override {
    subscriptions_->subscribe(std::move(patterns), std::move(port));
  }
  void attach(SubscriptionPtr subscription) override { subscriptions_->attach(std::move(subscription)); }

 private:
  ReteNetworkImpl* network_;
  // Weakly held would do as well: the scope is used only while its node is open.
  NodePtr node_;
  // Given to the subscriptions made through this scope; nodeStep serves deeper entries first.
  int32_t depth_;
  IdGenPtr idGen_;
  SubscriptionScopePtr subscriptions_;
};

// Hands a shared producer's tokens to the consuming node's task (to the collector at once while a
// query is being built).
class RoutingCollector final : public Collector {
 public:
  RoutingCollector(ReteNetworkImpl* network, Node* consumer, CollectorPtr target)
      : network_(network), consumer_(consumer), target_(std::move(target)) {}
  void invoke(const Token& token) override {
    if (network_->hydrating_) {
      // No queue is processed while a query is being built, so a token put into a task here would
      // not be delivered.
      target_->invoke(token);
    } else {
      network_->current().initTask(consumer_->shared_from_this()).send(token, target_);
    }
  }

 private:
  ReteNetworkImpl* network_;
  Node* consumer_;
  CollectorPtr target_;
};

// The sink of an observed query.
class TerminalCollector final : public Collector {
 public:
  TerminalCollector(ReteNetworkImpl* network, Node* node) : network_(network), node_(node), id_(node->nodeId()) {}
  void invoke(const Token& token) override {
    // Observers that depend on the retracted match are closed at once. Tasks already queued for
    // their nodes are then skipped by nodeStep, and commit passes over their tokens.
    if (!token.added) network_->closeDependants(id_, token.match);
    // The node's accumulator of the run, looked up once per run.
    Propagation& p = network_->current();
    // The index is a position within one Propagation. Used in a later run it could point at
    // another node's tokens, hence the comparison with the run counter.
    if (run_ != network_->runs_) {
      index_ = p.observerTokensIndex(node_->shared_from_this());
      run_ = network_->runs_;
    }
    p.observerTokensAt(index_).add(token);
  }

 private:
  ReteNetworkImpl* network_;
  Node* node_;
  NodeId id_;
  uint64_t run_ = 0;
  size_t index_ = 0;
};

namespace {

// Puts a RoutingCollector between a shared producer and one consumer, so that the tokens are
// worked on as that consumer's task and a failure there is charged to the consumer, not to the
// shared node.
class SharedProducerWrapper final : public Producer {
 public:
  SharedProducerWrapper(ReteNetworkImpl* network, ProducerPtr shared, Node* consumer)
      : network_(network), shared_(std::move(shared)), consumer_(consumer) {}
  void collectImpl(const SubscriptionScopePtr& scope, const CollectorPtr& collector) override {
    scope->collect(shared_, std::make_shared<RoutingCollector>(network_, consumer_, collector));
  }

 private:
  ReteNetworkImpl* network_;
  ProducerPtr shared_;
  Node* consumer_;
};

}  // namespace

ReteNetworkImpl::ReteNetworkImpl(ReteStateVar lastKnownDb, bool failWhenPropagationFailed, bool performAdditionalChecks)
    : lastKnownDb_(std::move(lastKnownDb)),
      failWhenPropagationFailed_(failWhenPropagationFailed),
      performAdditionalChecks_(performAdditionalChecks) {}

// The trees are gathered first because closing one runs the handle that removes its observer from
// observers_, which must not happen while the map is being iterated.
ReteNetworkImpl::~ReteNetworkImpl() {
  std::vector<SubscriptionTreePtr> trees;
  for (auto it = observers_.entryIterator(); it.hasNext();) trees.push_back(it.next().value->node()->subscriptionTree());
  for (const auto& tree : trees) tree->close();
}

QueryScopePtr ReteNetworkImpl::queryScope(const NodePtr& node, int32_t depth, const IdGenPtr& idGen) {
  return std::make_shared<NetworkQueryScope>(this, node, depth, idGen);
}

// Callable only between the start and the end of a run; outside of one it throws.
Propagation& ReteNetworkImpl::current() {
  if (!propagation_) throw util::IllegalStateException("no propagation under way");
  return *propagation_;
}

// Hydrates the query, starts the observer with the result and returns the node's subscription
// tree, whose closing undoes the registration. The caller must not be inside another run, since
// propagation_ is replaced here.
SubscriptionPtr ReteNetworkImpl::observeQuery(const QueryPtr& query, const QueryTracingKey*,
                                              const std::vector<MatchPtr>& dependencies, const QueryObserverPtr& observer) {
  std::vector<ObservableMatchPtr> observables;
  std::vector<MatchPtr> foreign;
  for (const MatchPtr& m : dependencies) {
    auto observable = std::dynamic_pointer_cast<const ObservableMatch>(m);
    // A dependency that is already invalid means the observer would be closed at once, so it is
    // not started at all. This also wins over foreign dependencies, which are reported only after
    // the loop.
    if (observable && observable->wasInvalidated()) return Subscription::none();
    // Past this check each dependency is known to be an ObservableMatch of this network; the
    // static cast in addObserver relies on it.
    if (!observable || observable->owner() != this) foreign.push_back(m);
  }
  if (!foreign.empty()) {
    throw util::IllegalStateException("Dependencies belong to another instance of rete network: " + TextOf(foreign));
  }
  const auto db = ReteStateFuncs::dbOrThrow(lastKnownDb_.Get());
  const int32_t n = nextObserverId_++;
  const NodeId id = NodeId::Of(n, 0);
  if (observers_.containsKey(id.id)) throw util::IllegalArgumentException("observer id is not unique");

  const NodePtr node = Node::Create(id);
  const auto idGen = std::make_shared<IdGen>(n);
  const QueryScopePtr scope = queryScope(node, 0, idGen);
  // Runs on exceptions as well. If hydrating_ stayed set, tokens of the next change would bypass
  // the consumers' tasks.
  struct Idle {
    ReteNetworkImpl* network;
    ~Idle() {
      network->hydrating_ = false;
      network->propagation_.reset();
    }
  } idle{this};
  propagation_ = std::make_unique<Propagation>();
  ++runs_;
  hydrating_ = true;

  // Hands over the network and the observer's id, which are read back as owner and observerId when
  // a match later serves as a dependency.
  const QueryPtr wrapped = ObservableMatchFuncs::observable(query, this, id);
  const ProducerPtr producer = WithDb(db, [&] { return safeProducer(wrapped, scope, node); });
  Log().Trace([&] { return "Inserted query " + query->Text() + " as node " + node->Text(); });
  WithDb(db, [&] { scope->collect(producer, std::make_shared<TerminalCollector>(this, node.get())); });

  std::vector<MatchPtr> initial;
  // Failures of nodes during the build reach the observer as failure matches, placed before the
  // ordinary ones. They are remembered so that a later success of the failed node retracts them.
  for (const auto& [failed, x] : propagation_->failedNodes().entries()) {
    initial.push_back(MatchFactory::failure(x));
    rememberFailure(failed, node, initial.back());
  }
  // Null when no match reached the terminal; the observer then starts with the failures alone, or
  // with nothing.
  if (const MutableTokenSet* own = propagation_->observerTokensOf(node.get())) {
    initial.insert(initial.end(), own->asserted().begin(), own->asserted().end());
  }
  // An observer that throws from start is logged and gets a callback that does nothing. It is
  // still registered, so its subscription and its dependencies work as usual.
  OnTokensPtr onTokens = WithDb(db, [&]() -> OnTokensPtr {
    try {
      return observer->start(scope, initial);
    } catch (...) {
      Log().Error(ObjectText("QueryObserver", observer.get()) + " failed with initial matches " + TextOf(initial),
                  std::current_exception());
      return OnTokens::noop();
    }
  });
  addObserver(std::make_shared<ObserverNode>(node, std::move(onTokens)), dependencies);
  return node->subscriptionTree();
}

// A plain query is built inside the consuming node, one level deeper, and its tokens flow by
// direct calls. An interned one gets a node of its own at depth 0, built on first use, and its
// tokens are routed to the consumer through tasks.
ProducerPtr ReteNetworkImpl::producerIn(const QueryPtr& query, const NodePtr& node, int32_t depth, const IdGenPtr& idGen) {
  if (!std::dynamic_pointer_cast<const InternedQuery>(query)) return query->producerImpl(queryScope(node, depth + 1, idGen));
  const ProducerNodePtr shared = internQuery(query, [&] {
    const NodePtr m = Node::Create(idGen->nextQueryId());
    const ProducerPtr producer = safeProducer(query, queryScope(m, 0, idGen), m);
    Log().Trace([&] { return "Inserted query " + query->Text() + " as node " + m->Text(); });
    return std::make_shared<ProducerNode>(ProducerNode{m, producer});
  });
  // Done on each use, also when the shared node existed before, because failures travel along the
  // retainers to the observers.
  retain(shared->node, node.get());
  return std::make_shared<SharedProducerWrapper>(this, shared->producer, node.get());
}

// Covers both moments of failure: an exception while building gives a FailingProducer, one while
// collecting is caught by the wrapper. Either way the failure is recorded against the node and the
// caller still gets a producer.
ProducerPtr ReteNetworkImpl::safeProducer(const QueryPtr& query, const QueryScopePtr& scope, const NodePtr& node) {
  // Held weakly so that the producer, which keeps this recorder, does not keep its node alive. A
  // failure of a node that is gone is not recorded.
  const std::weak_ptr<Node> weak = node;
  auto record = [this, weak](std::exception_ptr x) {
    if (auto n = weak.lock()) current().recordFailure(n, std::move(x));
  };
  try {
    ProducerPtr producer = query->producerImpl(scope);
    return ReteNetworkImplFuncs::catching(std::move(producer), [query, record](std::exception_ptr x) {
      Log().Error("producer failed for: " + query->Text(), x);
      record(x);
    });
  } catch (...) {
    const std::exception_ptr x = std::current_exception();
    record(x);
    Log().Error("query failed to provide producer: " + query->Text(), x);
    return std::make_shared<FailingProducer>(x, [query, record](std::exception_ptr failure) {
      record(failure);
      Log().Error("producer failed for: " + query->Text(), failure);
    });
  }
}

// Equality of the query decides what is shared. InternedQuery compares its key alone, so a second
// query with the same key gets the first one's producer even if its inner query differs.
ProducerNodePtr ReteNetworkImpl::internQuery(const QueryPtr& query, const std::function<ProducerNodePtr()>& nodeBuilder) {
  if (auto at = producers_.find(query); at != producers_.end()) return at->second;
  // Building may intern further queries and change producers_, so the new entry is inserted by a
  // fresh search afterwards.
  ProducerNodePtr built = nodeBuilder();
  // The entry goes when the node's tree closes; the next equal query builds a new node.
  built->node->subscriptionTree()->attach(Subscription::of([this, query] { producers_.erase(query); }));
  producers_.emplace(query, built);
  return built;
}

void ReteNetworkImpl::retain(const NodePtr& node, Node* retainer) {
  // A node that uses the same shared query twice is entered once, so a failure does not reach it
  // twice over this link.
  if (node->retainedBy(retainer)) return;
  node->addRetainer(retainer);
  retainer->addRetainee(node);
}

void ReteNetworkImpl::addObserver(const ObserverNodePtr& observerNode, const std::vector<MatchPtr>& dependencies) {
  const NodeId id = observerNode->node()->nodeId();
  observers_.put(id.id, observerNode);
  // Owners are all looked up before any of them is changed, so a missing one throws before a
  // dependant has been added anywhere.
  std::vector<std::pair<NodeId, MatchPtr>> owners;
  for (const MatchPtr& m : dependencies) {
    const NodeId ownerId = std::static_pointer_cast<const ObservableMatch>(m)->observerId();
    const ObserverNodePtr* owner = observers_.get(ownerId.id);
    if (!owner) throw util::IllegalStateException("no observer " + ownerId.Text() + " for dependency " + m->Text());
    owners.emplace_back(ownerId, m);
  }
  Node* dependant = observerNode->node().get();
  for (const auto& [ownerId, m] : owners) (*observers_.get(ownerId.id))->addDependant(m, dependant);
  // Undoes both registrations when the observer closes. Owners keep a bare pointer to the
  // dependant, so it has to be taken out here, before the node goes away.
  observerNode->node()->subscriptionTree()->attach(Subscription::of([this, id, owners, dependant] {
    observers_.remove(id.id);
    for (const auto& [ownerId, m] : owners) {
      // An owner that went away first has nothing left to forget.
      if (const ObserverNodePtr* owner = observers_.get(ownerId.id)) (*owner)->removeDependant(m, dependant);
    }
  }));
}

void ReteNetworkImpl::closeDependants(NodeId id, const MatchPtr& match) {
  const ObserverNodePtr* registered = observers_.get(id.id);
  if (!registered) throw util::IllegalStateException("no observer " + id.Text() + " for a retraction");
  if (auto dependants = (*registered)->getDependants(match)) {
    // Strong references are taken first: closing a dependant removes it from the very collection
    // that is being walked, and may release other nodes.
    std::vector<NodePtr> held;
    for (Node* d : *dependants) held.push_back(d->shared_from_this());
    for (const NodePtr& d : held) d->subscriptionTree()->close();
  }
}

ProducerNodePtr ReteNetworkImpl::producerNode(const QueryPtr& interned) const {
  auto at = producers_.find(interned);
  return at == producers_.end() ? nullptr : at->second;
}

ObserverNodePtr ReteNetworkImpl::observerNode(NodeId id) const {
  const ObserverNodePtr* found = observers_.get(id.id);
  return found ? *found : nullptr;
}

// Works in three steps: match the datoms to subscriptions, run the tasks, commit. If a step throws
// through processQueue, commit is not reached and the last known database stays as it was.
void ReteNetworkImpl::propagateChange(const tendrildb::Change& change) {
  auto p = std::make_unique<Propagation>();
  for (const tendrildb::EAVa& d : tendrildb::NoveltyFuncs::deduplicateValues(*change.novelty)) {
    // The index is asked before any node runs. Subscriptions made during the run therefore get no
    // datoms of this change and have to read the new state themselves.
    for (const PatternIndexEntryPtr& e : subscriptionIndex_.query(d.eid, d.attr, d.value)) {
      PropagationTask& task = p->initTask(e->node->shared_from_this());
      // A datom entry needs the datom itself. A revalidation entry only needs to know that one of
      // its reads was touched, since its port runs the reads again.
      if (e->isDatomEntry()) {
        task.addDatom(std::static_pointer_cast<DatomEntry>(e), d);
      } else {
        task.addRevalidation(std::static_pointer_cast<RevalidationEntry>(e));
      }
    }
  }
  struct Idle {
    ReteNetworkImpl* network;
    ~Idle() { network->propagation_.reset(); }
  } idle{this};
  // Taken before the move; it goes on referring to the object that propagation_ then owns.
  Propagation& run = *p;
  propagation_ = std::move(p);
  ++runs_;
  const auto context = tendrildb::DbContext::threadBound();
  const PropagationDatabases dbs(*context, change.dbBefore, change.dbAfter);
  // Collectors called from a step send tokens through current(), which adds tasks to this same
  // run.
  run.processQueue([&](PropagationTask& task) { nodeStep(task, dbs, run); });
  commit(change, run);
}

// Serves one node in a fixed order: tokens from shared producers, then datoms, then revalidations.
// Lookups rely on tokens coming before datoms: a new input is answered from the remembered datoms
// and then gets the change like the others.
void ReteNetworkImpl::nodeStep(PropagationTask& task, const PropagationDatabases& dbs, Propagation& p) {
  const NodePtr& node = task.node;
  // The node may have been closed earlier in this run, for example as the dependant of a retracted
  // match.
  if (node->closed()) return;
  try {
    // Retractions under the database before the change, then assertions under the one after; the
    // database is switched once per side and collector rather than once per token.
    for (const auto& [collector, tokens] : task.tokensForCollector.entries()) {
      if (!tokens.retracted().empty()) {
        dbs.underBefore([&] {
          for (const MatchPtr& m : tokens.retracted()) collector->invoke(Token{false, m});
        });
      }
      if (!tokens.asserted().empty()) {
        dbs.underAfter([&] {
          for (const MatchPtr& m : tokens.asserted()) collector->invoke(Token{true, m});
        });
      }
    }
    // Pointers are sorted instead of the pairs, so the datom lists are not copied.
    std::vector<const std::pair<std::shared_ptr<impl::DatomEntry>, std::vector<tendrildb::EAVa>>*> datoms;
    for (const auto& e : task.noveltyForDatomEntry.entries()) datoms.push_back(&e);
    // Deepest first, so nested queries emit before those around them; entries of equal depth keep
    // their order. Depths 0, 2, 1 are served as 2, 1, 0.
    std::stable_sort(datoms.begin(), datoms.end(), [](const auto* a, const auto* b) { return a->first->depth > b->first->depth; });
    for (const auto* pair : datoms) {
      const auto& [entry, list] = *pair;
      // With datoms added, added, retracted, the first pass feeds positions 0 and 1 under the
      // database after the change, the second feeds position 2 under the one before.
      for (size_t at = 0; at < list.size();) {
        // A run of datoms of one kind goes through one switch of the database.
        size_t end = at + 1;
        while (end < list.size() && list[end].added == list[at].added) ++end;
        const auto feed = [&] {
          for (size_t i = at; i < end; ++i) entry->port->feedDatom(list[i]);
        };
        list[at].added ? dbs.underAfter(feed) : dbs.underBefore(feed);
        at = end;
      }
    }
    // Reads run again last, once the node's tokens and datoms have been dealt with, and in the
    // same depth order.
    auto reads = task.revalidationEntries.entries();
    std::stable_sort(reads.begin(), reads.end(), [](const auto& a, const auto& b) { return a.first->depth > b.first->depth; });
    for (const auto& [entry, unused] : reads) {
      LongSetPtr patterns;
      dbs.underAfter([&] { patterns = entry->port->revalidate(); });
      // A second run may read other things than the first, so the entry is moved to the patterns
      // just read; later changes are matched against these.
      subscriptionIndex_.patternIndex().update(entry, std::move(patterns));
    }
    // Reached only if the whole step went through. commit then withdraws failures that this node
    // had delivered in earlier runs.
    p.recordSuccess(node);
  } catch (...) {
    // Either the change as a whole fails, or only this node does and the other tasks still run.
    if (failWhenPropagationFailed_) throw;
    p.recordFailure(node, std::current_exception());
    Log().Error("propagation to " + node->Text() + " has failed", std::current_exception());
  }
}

// Failures from earlier runs are retracted before new ones are sent. For a node that fails twice
// in a row, the observer thus sees the old failure go and the new one come; in the other order the
// new one would be withdrawn as well.
void ReteNetworkImpl::commit(const tendrildb::Change& change, Propagation& p) {
  for (const NodePtr& node : p.succeededNodes()) retractDeliveredFailures(node, p);
  for (const auto& [node, x] : p.failedNodes().entries()) retractDeliveredFailures(node, p);
  for (const auto& [node, x] : p.failedNodes().entries()) propagateFailures(node, node, x, p);
  p.failedNodes().clear();
  // Set before the observers are called, so that whoever reads the state from a callback finds the
  // database that the tokens describe.
  lastKnownDb_.Set(ReteState::OfDb(change.dbAfter));
  for (const auto& [node, tokens] : p.observerTokens().entries()) {
    const ObserverNodePtr* observer = observers_.get(node->nodeId().id);
    if (!observer) continue;  // disposed later in the same run
    // An observer that throws is logged, and the remaining ones still get their tokens.
    try {
      (*observer)->onTokens()->tokens(tokens.asTokenSet());
    } catch (...) {
      Log().Error("terminal " + node->Text() + " failed with tokens " + TextOf(tokens.asserted()), std::current_exception());
    }
  }
}

// Climbs from the failed node through its retainers and delivers at nodes that are registered
// observers. If shared node S is used by shared node T, and T by observer O, a failure of S visits
// S, T and O, and only O gets a match.
void ReteNetworkImpl::propagateFailures(const NodePtr& failed, const NodePtr& node, std::exception_ptr x, Propagation& p) {
  if (observers_.containsKey(node->nodeId().id)) {
    const MatchPtr failure = MatchFactory::failure(x);
    p.observerTokens(node).add(Token{true, failure});
    rememberFailure(failed, node, failure);
  }
  for (Node* retainer : node->retainers()) propagateFailures(failed, retainer->shared_from_this(), x, p);
}

// Files the delivered match under the node that failed, not under the observer that received it,
// because it is the failed node's next run that withdraws it.
void ReteNetworkImpl::rememberFailure(const NodePtr& failed, const NodePtr& observer, const MatchPtr& failure) {
  FailureRecord& record = deliveredFailures_[failed.get()];
  // The map is keyed by address, which a new node may reuse after the old one is gone. A record
  // whose weak pointer does not lead to this node, a freshly created one included, is started
  // afresh.
  if (record.node.lock() != failed) record = FailureRecord{failed, {}};
  record.delivered.push_back(Delivered{observer, failure});
}

void ReteNetworkImpl::retractDeliveredFailures(const NodePtr& node, Propagation& p) {
  auto at = deliveredFailures_.find(node.get());
  if (at == deliveredFailures_.end()) return;
  FailureRecord record = std::move(at->second);
  deliveredFailures_.erase(at);
  // The record belonged to an earlier node at the same address, so there is nothing to retract for
  // this one.
  if (record.node.lock() != node) return;
  for (const Delivered& d : record.delivered) {
    const NodePtr observer = d.observer.lock();
    if (observer && !observer->closed() && observers_.containsKey(observer->nodeId().id)) {
      // Retracts the very match object that was asserted, and only for observers that are still
      // open and registered.
      p.observerTokens(observer).add(Token{false, d.failure});
    }
  }
}

}  // namespace quill::kernel::rete::impl
