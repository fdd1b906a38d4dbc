// The network over a real database: hydration, delivery per change, node order, isolation of
// failures and their log lines, sharing and release of interned queries, dependencies.

#include "kernel/rete/tests/rete_test_support.h"

#include "kernel/tendrildb/builtin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace quill::kernel::rete;
using namespace quill::kernel::rete::testing;
using impl::NodeId;
using impl::ObservableMatch;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tendrildb::ChangeScope;
using tendrildb::EntityBuilder;

// A query built from functions, for the network's side of the protocol.
class Probe final : public QueryBase {
 public:
  using Build = std::function<ProducerPtr(const QueryScopePtr&)>;
  // `build` runs at each `producerImpl` call and gets the query scope, so a test can open nested
  // producers or subscribe there before it returns a producer.
  Probe(std::string name, Build build) : name_(std::move(name)), build_(std::move(build)) {}
  ProducerPtr producerImpl(const QueryScopePtr& scope) const override { return build_(scope); }
  std::string Text() const override { return name_; }

 private:
  std::string name_;
  Build build_;
};

// A producer that runs `collect` with the scope and collector it is collected with.
class FunctionProducer final : public Producer {
 public:
  using Collect = std::function<void(const SubscriptionScopePtr&, const CollectorPtr&)>;
  // `collect` may be called long after construction, and the ports it registers later still.
  // Whatever it captures by reference has to outlive the observation.
  explicit FunctionProducer(Collect collect) : collect_(std::move(collect)) {}
  void collectImpl(const SubscriptionScopePtr& scope, const CollectorPtr& collector) override { collect_(scope, collector); }

 private:
  Collect collect_;
};

// The probe carries no key for sharing. A test that needs an interned node wraps the result in
// `internAny` with a key of its own.
QueryPtr MakeProbe(std::string name, FunctionProducer::Collect collect) {
  return std::make_shared<const Probe>(std::move(name), [collect](const QueryScopePtr&) {
    return std::make_shared<FunctionProducer>(collect);
  });
}

// Hands each datom it is fed to `f`. A function that throws makes it a failing port, and one that
// invokes a collector makes it a source of tokens.
struct DatomFeed final : DatomPort {
  explicit DatomFeed(std::function<void(const tendrildb::EAVa&)> f) : f(std::move(f)) {}
  void feedDatom(const tendrildb::EAVa& d) override { f(d); }
  std::function<void(const tendrildb::EAVa&)> f;
};

// The attribute that most probes subscribe to. `newPerson` writes no nick, so creating a person
// does not wake them and the tests can count calls per `SetNick`.
tendrildb::Attribute NickAttr() { return P().nick.attr(); }

// Makes one change per call. A first nick gives a single added datom; replacing "a" by "b" gives
// two, the retraction of "a" and the assertion of "b".
void SetNick(Harness& h, const tendrildb::EntityPtr& e, std::optional<std::string> nick) {
  h.apply([&](const ChangeScope& s) { tendrildb::ChangeScopeFuncs::set(s, *e, P().nick, nick); });
}

class NetworkTest : public ::testing::Test {
 protected:
  // The recorder is shared by all tests and several compare the whole list of messages, so lines
  // left from an earlier test are taken out first.
  void SetUp() override {
    InstallLogger();
    Recorded().Take();
  }
};

TEST_F(NetworkTest, EachDeliversTheInitialSetThenOneTokenSetPerChange) {
  Harness h;
  const auto ada = h.newPerson("ada");
  const auto observer = h.observe(QueriesFuncs::each(P()));
  ASSERT_EQ(observer->initial().size(), 1u);
  EXPECT_THAT(observer->values(), ElementsAre("Person(" + std::to_string(ada->eid()) + ")"));
  const auto initial = std::dynamic_pointer_cast<const ObservableMatch>(observer->initial()[0]);
  ASSERT_NE(initial, nullptr);
  // The first part of the id is the observer's number and the second is 0 for the observer's own
  // node.
  EXPECT_EQ(initial->observerId(), NodeId::Of(0, 0));

  const auto bea = h.newPerson("bea");
  // An ASSERT, as the batch is indexed on the next line.
  ASSERT_EQ(observer->calls(), 1);
  EXPECT_EQ(observer->batches()[0], "+Person(" + std::to_string(bea->eid()) + ") ");

  // A change that concerns no subscription calls nobody and still moves the rete's state.
  const auto change = h.apply([&](const ChangeScope& s) { s.set(*ada, P().name, "ada2"); });
  // `each` depends on which persons exist and not on their names, so the count stays at 1.
  EXPECT_EQ(observer->calls(), 1);
  // The state must advance even when no node has work, or the rete would appear to lag behind the
  // database.
  EXPECT_EQ(ReteStateFuncs::dbOrThrow(h.network().lastKnownDb().Get()), change.dbAfter);

  h.apply([&](const ChangeScope& s) { s.delete_(*ada); });
  ASSERT_EQ(observer->calls(), 2);
  EXPECT_EQ(observer->batches()[1], "-Person(" + std::to_string(ada->eid()) + ") ");
  EXPECT_TRUE(observer->strays().empty()) << "the retraction carries the object of the assertion";
  // A retracted match becomes unsatisfied. Closing the observation gives the disposed state
  // instead, which another test covers.
  EXPECT_EQ(initial->state(), ObservableMatch::kUnsatisfied);
  EXPECT_FALSE(h.network().hydrating());
  EXPECT_FALSE(h.network().busy());
}

TEST_F(NetworkTest, TokensThatCancelWithinAChangeGiveAnEmptyTokenSet) {
  Harness h;
  // Shared by both ports' assertions; the retraction below builds a separate object of equal
  // value, so the two can cancel only if tokens are compared by value.
  const MatchPtr same = std::make_shared<const ValueMatch>(AnyValue(1));
  const QueryPtr flicker = MakeProbe("flicker", [same](const SubscriptionScopePtr& scope, const CollectorPtr& out) {
    scope->subscribe(std::nullopt, NickAttr(), std::nullopt, std::make_shared<DatomFeed>([same, out](const tendrildb::EAVa&) {
      out->invoke(Token{true, same});
      out->invoke(Token{false, std::make_shared<const ValueMatch>(AnyValue(1))});
    }));
  });
  const auto observer = h.observe(flicker);
  const auto ada = h.newPerson("ada");
  SetNick(h, ada, "a");
  // Cancelling does not suppress delivery: +1 and -1 leave nothing, yet the observer is called
  // once with an empty set, whose text is "".
  ASSERT_EQ(observer->calls(), 1);
  EXPECT_EQ(observer->batches()[0], "");
}

TEST_F(NetworkTest, RetractionsSeeTheDatabaseBeforeTheChangeAndAssertionsTheOneAfter) {
  Harness h;
  const auto ada = h.newPerson("ada");
  SetNick(h, ada, "a");
  std::vector<std::string> seen;
  // Null until the change has been made. The port captures them by reference and compares them
  // when it runs, which is during the propagation further down.
  tendrildb::QPtr before, after;
  const QueryPtr probe = MakeProbe("nicks", [&](const SubscriptionScopePtr& scope, const CollectorPtr&) {
    scope->subscribe(ada->eid(), NickAttr(), std::nullopt, std::make_shared<DatomFeed>([&](const tendrildb::EAVa& d) {
      // Reads the database that the network has bound to the thread for this datom, not the one
      // the test bound.
      const auto q = tendrildb::DbContext::threadBound()->impl();
      seen.push_back(std::string(d.added ? "+" : "-") + d.value.Text() + (q == before ? " before" : q == after ? " after" : " other"));
    }));
  });
  h.observe(probe);
  // The change is made without `h.apply`, so that both of its databases are known before it is
  // propagated by hand.
  const auto change = tendrildb::testing::RunChange(h.db(), [&](const ChangeScope& s) {
    tendrildb::ChangeScopeFuncs::set(s, *ada, P().nick, std::optional<std::string>("b"));
  });
  before = change.dbBefore;
  after = change.dbAfter;
  // Bound to the later database at first. The network has to switch this same context to the
  // earlier one for the retraction and then put it back.
  const auto bound = std::make_shared<tendrildb::DbContext>(change.dbAfter);
  tendrildb::ScopedDbContext scoped(bound);
  h.network().propagateChange(change);
  // The order of the two datoms is not under test. After sorting "+" comes before "-".
  std::sort(seen.begin(), seen.end());
  EXPECT_THAT(seen, ElementsAre("+b after", "-a before"));
  EXPECT_EQ(bound->impl(), change.dbAfter) << "the thread's database is switched back";
}

TEST_F(NetworkTest, DeeperSubscriptionsOfANodeRunFirst) {
  Harness h;
  std::vector<int> order;
  auto subscribing = [&](int depth, QueryPtr inner) {
    return std::make_shared<const Probe>("depth" + std::to_string(depth), [&, depth, inner](const QueryScopePtr& scope) {
      // The nested query is opened before this level subscribes. The deeper ports still run first
      // because of their depth, as the expected 3, 2, 1 shows.
      if (inner) scope->producer(inner);
      scope->subscribe(std::nullopt, NickAttr(), std::nullopt,
                       std::make_shared<DatomFeed>([&order, depth](const tendrildb::EAVa&) { order.push_back(depth); }));
      return std::make_shared<FunctionProducer>([](const SubscriptionScopePtr&, const CollectorPtr&) {});
    });
  };
  // The observable wrapper is depth 0's scope; each plain nested query is one deeper.
  h.observe(subscribing(1, subscribing(2, subscribing(3, nullptr))));
  // A single added datom, so each of the three ports records its depth exactly once.
  SetNick(h, h.newPerson("ada"), "a");
  EXPECT_THAT(order, ElementsAre(3, 2, 1));
}

TEST_F(NetworkTest, NodesAreVisitedInNodeIdOrder) {
  // Drives the queue directly, without a network, so that the order of visits depends on nothing
  // but the node ids.
  impl::Propagation p;
  const auto a = impl::Node::Create(NodeId::Of(1, 1));
  const auto b = impl::Node::Create(NodeId::Of(2, 0));
  const auto c = impl::Node::Create(NodeId::Of(1, 2));
  for (const auto& n : {a, b, c}) p.initTask(n);
  // Asking again for a node that is already queued gives the same task, so work for one node
  // gathers in one place.
  EXPECT_EQ(&p.initTask(a), &p.initTask(a));
  std::vector<std::string> order;
  p.processQueue([&](impl::PropagationTask& t) { order.push_back(t.node->nodeId().Text()); });
  // Observers are visited in ascending order, but within one observer the higher second number
  // goes first. Hence (1, 2) precedes (1, 1), and (2, 0) comes last, so an observer's own node 0
  // runs after the nodes it created.
  EXPECT_THAT(order, ElementsAre(NodeId::Of(1, 2).Text(), NodeId::Of(1, 1).Text(), NodeId::Of(2, 0).Text()));
  // The observer number fills the upper 32 bits and the second number the lower ones: 1 * 2^32 + 1
  // = 4294967297.
  EXPECT_EQ(NodeId::Of(1, 1).Text(), "NodeId(id=4294967297)");
  EXPECT_EQ(p.pendingTasks(), 0u);
  impl::Propagation empty;
  // An empty queue must return without calling the visitor.
  empty.processQueue([](impl::PropagationTask&) { ADD_FAILURE(); });
  // Two sends that cancel leave the collector's accumulator empty.
  auto& task = p.initTask(a);
  const CollectorPtr sink = Collector::of([](const Token&) {});
  // The two matches are distinct objects of equal value, so they cancel by value. The entry for
  // `sink` remains with an empty token set, which is why `front()` can be read.
  task.send(Token{true, std::make_shared<const ValueMatch>(AnyValue(1))}, sink);
  task.send(Token{false, std::make_shared<const ValueMatch>(AnyValue(1))}, sink);
  EXPECT_TRUE(task.tokensForCollector.entries().front().second.empty());
}

TEST_F(NetworkTest, ObserversAndInternedNodesGetIdsByObserverAndCreation) {
  Harness h;
  h.observe(QueriesFuncs::each(P()));
  h.observe(QueriesFuncs::each(tendrildb::testing::PetType::get()));
  EXPECT_NE(h.network().observerNode(NodeId::Of(0, 0)), nullptr);
  EXPECT_NE(h.network().observerNode(NodeId::Of(1, 0)), nullptr);
  // The query is built anew here and still finds the existing node, since interned queries are
  // looked up by equality and not by identity. Its second number is 1, after the observer's own 0.
  EXPECT_EQ(h.network().producerNode(QueriesFuncs::each(P()).impl)->node->nodeId(), NodeId::Of(0, 1));
  EXPECT_EQ(h.network().producerNode(QueriesFuncs::each(tendrildb::testing::PetType::get()).impl)->node->nodeId(), NodeId::Of(1, 1));
  // Two observers took 0 and 1; interned nodes do not use up observer numbers.
  EXPECT_EQ(h.network().nextObserverId(), 2);
}

TEST_F(NetworkTest, InternedQueriesAreSharedAndReleasedWithTheirLastObserver) {
  Harness h;
  SubscriptionPtr first, second;
  h.observe(QueriesFuncs::each(P()), {}, &first);
  h.observe(QueriesFuncs::each(P()), {}, &second);
  EXPECT_EQ(h.network().producerCount(), 1u);
  // Keeps the node reachable after the network has dropped it, so that its closed state can still
  // be checked at the end.
  const auto shared = h.network().producerNode(QueriesFuncs::each(P()).impl);
  // One retainer for each of the two observers' nodes.
  EXPECT_EQ(shared->node->retainerCount(), 2);
  first->close();
  first->close();  // a second close does nothing
  // The second observer still retains the shared node. A repeated close that released it again
  // would bring the count to 0 here.
  EXPECT_EQ(h.network().producerCount(), 1u);
  EXPECT_FALSE(shared->node->closed());
  second->close();
  EXPECT_EQ(h.network().producerCount(), 0u);
  EXPECT_TRUE(shared->node->closed());
  EXPECT_EQ(h.network().observerCount(), 0u);
  EXPECT_EQ(h.network().subscriptionIndex().patternIndex().keyCount(), 0u) << "every subscription is gone from the index";
}

TEST_F(NetworkTest, AnObserverWithManySubscriptionsReleasesItsSharedNodes) {
  Harness h;
  // Each person gets one tag, so ten persons give the ten values expected below.
  for (int i = 0; i < 10; ++i) h.newPerson("p" + std::to_string(i), {"x"});
  SubscriptionPtr s;
  // One key subscription per person: the observer's tree is past the list form and closes in hash order.
  const auto tags = h.observe(QueriesFuncs::getAttribute(QueriesFuncs::map(QueriesFuncs::each(P()), [](const tendrildb::EntityPtr& e) {
                                                           return e->eid();
                                                         }),
                                                         P().tags.attr()),
                              {}, &s);
  EXPECT_EQ(tags->values().size(), 10u);
  s->close();
  // If even one of the observer's releases were skipped while its tree closes, an interned node
  // would still be counted here.
  EXPECT_EQ(h.network().producerCount(), 0u);
  EXPECT_EQ(h.network().subscriptionIndex().patternIndex().keyCount(), 0u);
}

TEST_F(NetworkTest, NodesReleaseInCascadeAndOnceOnly) {
  const auto shared = impl::Node::Create(NodeId::Of(0, 1));
  const auto first = impl::Node::Create(NodeId::Of(0, 0));
  const auto second = impl::Node::Create(NodeId::Of(1, 0));
  // `retain` is used directly, without queries, to check how nodes count and release their
  // retainers.
  impl::ReteNetworkImpl::retain(shared, first.get());
  impl::ReteNetworkImpl::retain(shared, first.get());
  impl::ReteNetworkImpl::retain(shared, second.get());
  // Three calls but two retainers: they form a set, and `first` is in it once.
  EXPECT_EQ(shared->retainerCount(), 2);
  // Closing a node's tree lets go of what the node retained. `second` still holds `shared`, so
  // that stays open.
  first->subscriptionTree()->close();
  EXPECT_FALSE(shared->closed());
  // `first` left the set when its tree closed, so removing it a second time is an error while
  // other retainers remain.
  EXPECT_THROW(shared->removeRetainer(first.get()), quill::util::IllegalArgumentException);
  {
    // A retainer that goes away before its tree closed still lets go.
    auto gone = impl::Node::Create(NodeId::Of(2, 0));
    const auto held = impl::Node::Create(NodeId::Of(2, 1));
    impl::ReteNetworkImpl::retain(held, gone.get());
    // The test holds the last reference and `retain` was given a plain pointer, so this destroys
    // the node. `held` then loses its one retainer and closes.
    gone.reset();
    EXPECT_TRUE(held->closed());
  }
  second->subscriptionTree()->close();
  EXPECT_TRUE(shared->closed());
  try {
    // A node that was never retained reports the empty set by its own message.
    impl::Node::Create(NodeId::Of(3, 0))->removeRetainer(first.get());
  } catch (const quill::util::IllegalArgumentException& e) {
    EXPECT_STREQ(e.what(), "removing retainer from empty set");
  }
  try {
    // A closed tree refuses new subscriptions, because nothing would close them later.
    shared->subscriptionTree()->attach(Subscription::none());
  } catch (const quill::util::IllegalArgumentException& e) {
    EXPECT_STREQ(e.what(), "already closed");
  }
}

TEST_F(NetworkTest, ANodeThatUsesAnInternedQueryTwiceReleasesItCleanly) {
  Harness h;
  const auto ada = h.newPerson("ada");
  SubscriptionPtr s;
  // Both sides are the same interned query, so the observer's node reaches the shared node by two
  // ways.
  const auto both = h.observe(QueriesFuncs::andAny(QueriesFuncs::each(P()).impl, QueriesFuncs::each(P()).impl), {}, &s);
  EXPECT_EQ(both->values().size(), 1u);
  // Two uses by one node count as one retainer. The release on close must match that and not try
  // to remove the node twice.
  EXPECT_EQ(h.network().producerNode(QueriesFuncs::each(P()).impl)->node->retainerCount(), 1);
  EXPECT_NO_THROW(s->close());
  EXPECT_EQ(h.network().producerCount(), 0u);
}

TEST_F(NetworkTest, ObserversOfAMatchEndWhenItIsRetracted) {
  Harness h;
  const auto ada = h.newPerson("ada");
  const auto owner = h.observe(QueriesFuncs::each(P()));
  // Taken from the owner's observation, which makes the owner's node the one that keeps track of
  // dependants.
  const MatchPtr m = owner->current().at(0);
  SubscriptionPtr dependantSub;
  // `{m}` ties the life of this observation to the match: it may run only while `m` has not been
  // retracted.
  const auto dependant = h.observe(QueriesFuncs::each(P()), {m}, &dependantSub);
  EXPECT_EQ(h.network().observerCount(), 2u);
  EXPECT_TRUE(h.network().observerNode(NodeId::Of(0, 0))->hasDependants());
  // Deleting the person retracts `m`. The dependant observes the same set and would have a token
  // due in this very change, but it is ended before it is visited.
  h.apply([&](const ChangeScope& s) { s.delete_(*ada); });
  EXPECT_EQ(h.network().observerCount(), 1u);
  EXPECT_EQ(dependant->calls(), 0) << "disposed before its turn in the run";
  // The owner drops its record of the ended observer, so no stale dependants pile up on its node.
  EXPECT_FALSE(h.network().observerNode(NodeId::Of(0, 0))->hasDependants());
  dependantSub->close();

  // A dependency that is already gone: nothing is registered and the observer never starts.
  const int32_t next = h.network().nextObserverId();
  auto never = std::make_shared<RecordingObserver>();
  // `observeQuery` is called directly with the match retracted above. The result is still a
  // subscription that can be closed, so callers need no special case.
  const auto none = h.network().observeQuery(QueriesFuncs::each(P()).impl, nullptr, {m}, never);
  // The scope would have been recorded by `start`, so null shows that `start` was not called.
  EXPECT_EQ(never->scope(), nullptr);
  EXPECT_EQ(h.network().nextObserverId(), next);
  none->close();

  // Dependencies of another network are refused by name.
  Harness other;
  other.newPerson("cid");
  // A match of equal kind from a second network; it has to be told apart by the network it came
  // from and not by its value.
  const MatchPtr foreign = other.observe(QueriesFuncs::each(P()))->current().at(0);
  try {
    h.observe(QueriesFuncs::each(P()), {foreign});
    ADD_FAILURE();
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_EQ(std::string(e.what()), "Dependencies belong to another instance of rete network: [" + foreign->Text() + "]");
  }
  // The refusal comes before an observer number is taken, so a failed call leaves no gap.
  EXPECT_EQ(h.network().nextObserverId(), next);
}

TEST_F(NetworkTest, ClosingAnObservationDisposesItsLiveMatches) {
  Harness h;
  for (const char* name : {"a", "b", "c"}) h.newPerson(name);
  SubscriptionPtr s;
  const auto observer = h.observe(QueriesFuncs::each(P()), {}, &s);
  ASSERT_EQ(observer->current().size(), 3u);
  s->close();
  // Closing sends no retractions, so the observer's own list still holds all three matches and
  // their state can be read from it.
  for (const MatchPtr& m : observer->current()) {
    EXPECT_EQ(std::static_pointer_cast<const ObservableMatch>(m)->state(), ObservableMatch::kDisposed);
  }
  h.newPerson("d");
  // Nobody is called for the new person, since the subscriptions of the closed observation are
  // gone.
  EXPECT_EQ(observer->calls(), 0);
}

TEST_F(NetworkTest, AProducerThatCannotBeBuiltGivesAFailureMatchAndTwoErrorLines) {
  Harness h;
  // The return type is spelled out because a lambda that does nothing but throw would be deduced
  // to return void and would not fit `Build`.
  const auto broken = std::make_shared<const Probe>("broken", [](const QueryScopePtr&) -> ProducerPtr {
    throw quill::util::IllegalStateException("no producer");
  });
  const auto observer = h.observe(QueriesFuncs::internAny(broken, {AnyValue::of(std::string("broken"))}));
  // The exception does not leave `observe`; it arrives as one initial match that stands for the
  // failure.
  ASSERT_EQ(observer->initial().size(), 1u);
  EXPECT_EQ(RecordingObserver::ValueText(observer->initial()[0]), "<failure>");
  const std::string text = "InternedQuery([broken], broken)";
  EXPECT_THAT(Messages("ERROR"), ElementsAre("query failed to provide producer: " + text, "producer failed for: " + text));
}

TEST_F(NetworkTest, AFailingPortIsIsolatedAndItsFailureIsReplacedOrRetracted) {
  Harness h;
  const auto ada = h.newPerson("ada");
  // Read by the port through a reference, so the test can switch the failure off without building
  // a new query.
  bool fail = true;
  const QueryPtr fragile = QueriesFuncs::internAny(
      MakeProbe("fragile",
                [&](const SubscriptionScopePtr& scope, const CollectorPtr&) {
                  scope->subscribe(ada->eid(), NickAttr(), std::nullopt, std::make_shared<DatomFeed>([&](const tendrildb::EAVa&) {
                                     if (fail) throw quill::util::IllegalStateException("port broke");
                                   }));
                }),
      {AnyValue::of(std::string("fragile"))});
  // The query is interned, so the failure arises in the shared node and has to travel to this
  // observer as a token.
  const auto viaShared = h.observe(fragile);
  const auto healthy = h.observe(QueriesFuncs::each(P()));
  SetNick(h, ada, "a");
  h.newPerson("bea");
  EXPECT_THAT(viaShared->values(), ElementsAre("<failure>"));
  // Both "ada" and "bea" are seen by the healthy observer, although the other node failed between
  // their changes.
  EXPECT_EQ(healthy->values().size(), 2u) << "other nodes still run";
  const auto errors = Messages("ERROR");
  // One failing change gives one line, even though two observers are registered.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::MatchesRegex("propagation to Node@0x\\w+ has failed"));

  // Replacing "a" by "b" makes the port fail again. The observer must be left with a single
  // failure and not collect one for each change.
  SetNick(h, ada, "b");
  EXPECT_THAT(viaShared->values(), ElementsAre("<failure>")) << "a new failure replaces the old one";
  fail = false;
  SetNick(h, ada, "c");
  EXPECT_TRUE(viaShared->values().empty()) << "recovery retracts the failure";
  // Each retraction of a failure carried the object that had been asserted, so the observer could
  // pair them all.
  EXPECT_TRUE(viaShared->strays().empty());
}

TEST_F(NetworkTest, WithFailWhenPropagationFailedTheChangeIsNotCommitted) {
  Harness h(/*failWhenPropagationFailed=*/true);
  const auto ada = h.newPerson("ada");
  const QueryPtr fragile = MakeProbe("fragile", [&](const SubscriptionScopePtr& scope, const CollectorPtr&) {
    scope->subscribe(ada->eid(), NickAttr(), std::nullopt, std::make_shared<DatomFeed>([](const tendrildb::EAVa&) {
                       throw quill::util::IllegalStateException("port broke");
                     }));
  });
  const auto observer = h.observe(fragile);
  // The state before the failing change, to compare with afterwards. "ada" was created before the
  // probe was observed, so that change could not fail.
  const auto before = ReteStateFuncs::dbOrThrow(h.network().lastKnownDb().Get());
  // In this mode the port's exception leaves the propagation and reaches whoever applied the
  // change, where the default mode would turn it into a failure match.
  EXPECT_THROW(SetNick(h, ada, "a"), quill::util::IllegalStateException);
  EXPECT_EQ(ReteStateFuncs::dbOrThrow(h.network().lastKnownDb().Get()), before);
  EXPECT_EQ(observer->calls(), 0);
  // The flag is cleared on the way out of a failed run too; left set, it would report a run that
  // is no longer in progress.
  EXPECT_FALSE(h.network().busy());
}

TEST_F(NetworkTest, AnObserverThatFailsToStartReceivesNothingButStaysRegistered) {
  Harness h;
  struct Refusing final : QueryObserver {
    OnTokensPtr start(const QueryScopePtr&, const std::vector<MatchPtr>&) override { throw quill::util::IllegalStateException("no"); }
  };
  const auto s = h.network().observeQuery(QueriesFuncs::each(P()).impl, nullptr, {}, std::make_shared<Refusing>());
  // No person exists yet, so the logged list of initial matches is empty.
  EXPECT_THAT(Messages("ERROR"), ElementsAre(HasSubstr(" failed with initial matches []")));
  h.newPerson("ada");
  // A failed start does not remove the observer; the count drops only when the subscription is
  // closed.
  EXPECT_EQ(h.network().observerCount(), 1u);
  s->close();
  EXPECT_EQ(h.network().observerCount(), 0u);
}

TEST_F(NetworkTest, AFailingObserverCallbackDoesNotKeepOthersFromTheirTokens) {
  Harness h;
  struct Throwing final : QueryObserver {
    OnTokensPtr start(const QueryScopePtr&, const std::vector<MatchPtr>&) override {
      return OnTokens::of([](const TokenSet&) { throw quill::util::IllegalStateException("callback"); });
    }
  };
  // Registered first, so it has the lower observer number and is visited before the healthy one.
  // Its exception must not stop the rest of the run.
  h.network().observeQuery(QueriesFuncs::each(P()).impl, nullptr, {}, std::make_shared<Throwing>());
  const auto second = h.observe(QueriesFuncs::each(P()));
  const auto ada = h.newPerson("ada");
  EXPECT_EQ(second->calls(), 1);
  // The line names the tokens that could not be delivered, here the assertion of the new person.
  EXPECT_THAT(Messages("ERROR"), ElementsAre(::testing::AllOf(::testing::MatchesRegex("terminal Node@0x\\w+ failed with tokens .*"),
                                                             HasSubstr("Person(" + std::to_string(ada->eid()) + ")"))));
}

TEST_F(NetworkTest, ARetractionOfAMatchNeverAssertedIsWarnedAbout) {
  Harness h;
  const QueryPtr liar = MakeProbe("liar", [](const SubscriptionScopePtr& scope, const CollectorPtr& out) {
    scope->subscribe(std::nullopt, NickAttr(), std::nullopt, std::make_shared<DatomFeed>([out](const tendrildb::EAVa&) {
      // Retracts the value 8, which was not asserted before.
      out->invoke(Token{false, std::make_shared<const ValueMatch>(AnyValue(8))});
    }));
  });
  const auto observer = h.observe(liar);
  SetNick(h, h.newPerson("ada"), "a");
  EXPECT_THAT(Messages("WARN"), ElementsAre("rete retracts match that we have never had 8, might be a problem with value semantics"));
  // The unknown retraction is dropped and no call follows. This differs from tokens that cancel
  // each other, where the observer is called with an empty set.
  EXPECT_EQ(observer->calls(), 0);
}

TEST_F(NetworkTest, ASecondAssertionKeepsTheFirstObservableMatch) {
  Harness h;
  const QueryPtr twice = MakeProbe("twice", [](const SubscriptionScopePtr& scope, const CollectorPtr& out) {
    scope->subscribe(std::nullopt, NickAttr(), std::nullopt, std::make_shared<DatomFeed>([out](const tendrildb::EAVa& d) {
      // Retracted datoms are ignored. Changing the nick from "a" to "b" therefore asserts the
      // equal value 1 a second time with no retraction between.
      if (d.added) out->invoke(Token{true, std::make_shared<const ValueMatch>(AnyValue(1))});
    }));
  });
  const auto observer = h.observe(twice);
  const auto ada = h.newPerson("ada");
  SetNick(h, ada, "a");
  const MatchPtr first = observer->current().at(0);
  SetNick(h, ada, "b");
  EXPECT_EQ(observer->current().size(), 1u);
  // The comparison is by pointer: the observer must keep the object it got first, since work may
  // already depend on it.
  EXPECT_EQ(observer->current().at(0), first);
  EXPECT_FALSE(std::static_pointer_cast<const ObservableMatch>(first)->wasInvalidated());
}

TEST_F(NetworkTest, InsertedQueryIsTracedOnlyWhenTraceIsOn) {
  Harness h;
  // Inserts nodes while tracing is off, so the three lines counted below come from the later
  // observations.
  h.observe(QueriesFuncs::each(P()));
  EXPECT_TRUE(Messages("TRACE").empty());
  Recorded().trace = true;
  h.observe(QueriesFuncs::queryOf(1));
  h.observe(QueriesFuncs::each(tendrildb::testing::PetType::get()));
  // Switched off again because the recorder is shared with the other tests.
  Recorded().trace = false;
  const auto traces = Messages("TRACE");
  // `queryOf(1)` gives one line. The interned query gives two, for the observer's node and for the
  // shared node behind it.
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_THAT(traces[0], ::testing::MatchesRegex("Inserted query queryOf\\(1\\) as node Node@0x\\w+"));
  EXPECT_THAT(traces[1], ::testing::StartsWith("Inserted query InternedQuery([each, EntityType(test.Pet"));
  EXPECT_THAT(traces[2], ::testing::StartsWith("Inserted query InternedQuery([each, EntityType(test.Pet"));
}

}  // namespace
