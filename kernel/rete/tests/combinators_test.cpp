// The query vocabulary over a real database: each, existence, and, the lookups, flatMap and its
// family; and a randomized check of every combinator's incremental result against the query observed
// from scratch on the database after each change.

#include "kernel/rete/tests/rete_test_support.h"

#include "kernel/base/native_text.h"
#include "kernel/rete/impl/flat_map.h"
#include "kernel/rete/impl/lookups.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/entity_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace {

using namespace quill::kernel::rete;
using namespace quill::kernel::rete::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tendrildb::ChangeScope;
using tendrildb::ChangeScopeFuncs;
using tendrildb::EntityPtr;
using tendrildb::Value;

class CombinatorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallLogger();
    Recorded().Take();
  }
};

std::string Id(const EntityPtr& e) { return std::to_string(e->eid()); }

TEST_F(CombinatorsTest, EachIsInternedByEntityType) {
  const auto a = QueriesFuncs::each(P());
  const auto b = QueriesFuncs::each(P());
  EXPECT_NE(a.impl, b.impl);
  EXPECT_TRUE(a.impl->Equals(*b.impl));
  EXPECT_EQ(a.impl->Hash(), b.impl->Hash());
  EXPECT_FALSE(a.impl->Equals(*QueriesFuncs::each(tendrildb::testing::PetType::get()).impl));
  EXPECT_THAT(a.impl->Text(), ::testing::StartsWith("InternedQuery([each, " + P().Text() + "], rawMap(lookupAttribute(queryOf(" +
                                                      std::to_string(P().eid()) + ")"));
}

TEST_F(CombinatorsTest, ExistenceAndTheirConjunction) {
  Harness h;
  const auto ada = h.newPerson("ada");
  const auto bea = h.newPerson("bea");
  const auto one = h.observe(QueriesFuncs::existence(*ada));
  EXPECT_THAT(one->values(), ElementsAre("Unit"));
  const auto both = h.observe(QueriesFuncs::and_(QueriesFuncs::existence(*ada), QueriesFuncs::existence(*bea)));
  ASSERT_EQ(both->current().size(), 1u);
  h.apply([&](const ChangeScope& s) { s.delete_(*bea); });
  EXPECT_THAT(both->current(), IsEmpty());
  EXPECT_THAT(both->batches(), ElementsAre("-Unit "));
  EXPECT_THAT(one->values(), ElementsAre("Unit"));
  h.apply([&](const ChangeScope& s) { s.delete_(*ada); });
  EXPECT_THAT(one->values(), IsEmpty());
}

TEST_F(CombinatorsTest, AndCombinesOnlyWhenTheLeftSideArrives) {
  Harness h;
  const auto ada = h.newPerson("ada");
  // Right side first: the nick of ada exists; the left side (a tag of ada) comes later.
  const auto left = QueriesFuncs::getAttribute(QueriesFuncs::queryOf(ada->eid()), P().tags.attr());
  const auto right = QueriesFuncs::getAttribute(QueriesFuncs::queryOf(ada->eid()), P().nick.attr());
  const auto observer = h.observe(QueriesFuncs::and_(left, right));
  h.apply([&](const ChangeScope& s) { ChangeScopeFuncs::set(s, *ada, P().nick, std::optional<std::string>("a")); });
  EXPECT_EQ(observer->calls(), 0);
  h.apply([&](const ChangeScope& s) { ChangeScopeFuncs::add(s, *ada, P().tags, std::string("x")); });
  ASSERT_EQ(observer->current().size(), 1u);
  const auto merged = std::dynamic_pointer_cast<const Merged>(std::static_pointer_cast<const impl::ObservableMatch>(observer->current()[0])->match());
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->left()->value().Text(), "x") << "the left operand is the left side";
}

TEST_F(CombinatorsTest, LookupsFollowManyValuedAttributesAndValidateByTheirDatom) {
  Harness h;
  const auto ada = h.newPerson("ada", {"x", "y", "z"});
  const auto tags = h.observe(QueriesFuncs::getAttribute(QueriesFuncs::queryOf(ada->eid()), P().tags.attr()));
  EXPECT_THAT(tags->values(), ElementsAre("x", "y", "z"));
  const auto withX = h.observe(QueriesFuncs::lookupAttribute(QueriesFuncs::queryOf(Value("x")), P().tags.attr()));
  EXPECT_THAT(withX->values(), ElementsAre(Id(ada)));
  const MatchPtr y = *std::find_if(tags->current().begin(), tags->current().end(),
                                   [](const MatchPtr& m) { return m->value().Text() == "y"; });
  const auto before = h.db();
  h.apply([&](const ChangeScope& s) { ChangeScopeFuncs::set(s, *ada, P().tags, {"x", "z"}); });
  EXPECT_THAT(tags->values(), ElementsAre("x", "z"));
  EXPECT_THAT(tags->batches(), ElementsAre("-y ")) << "exactly one output retracted";
  {
    tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(before));
    EXPECT_EQ(y->validate(), ValidationResultEnum::Valid);
  }
  tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(h.db()));
  EXPECT_EQ(y->validate(), ValidationResultEnum::Invalid);
}

TEST_F(CombinatorsTest, ALookupWithoutValuesSubscribesAndYieldsLater) {
  Harness h;
  const auto ada = h.newPerson("ada");
  const auto nick = h.observe(QueriesFuncs::getAttribute(QueriesFuncs::queryOf(ada->eid()), P().nick.attr()));
  EXPECT_THAT(nick->values(), IsEmpty());
  h.apply([&](const ChangeScope& s) { ChangeScopeFuncs::set(s, *ada, P().nick, std::optional<std::string>("a")); });
  EXPECT_THAT(nick->values(), ElementsAre("a"));
  // No input at all subscribes to nothing.
  Harness empty;
  const auto keys = empty.network().subscriptionIndex().patternIndex().keyCount();
  empty.observe(QueriesFuncs::getAttribute(QueriesFuncs::filter(QueriesFuncs::queryOf(1), [](int32_t) { return false; }),
                                           P().nick.attr()));
  EXPECT_EQ(empty.network().subscriptionIndex().patternIndex().keyCount(), keys) << "a function that reads nothing subscribes nothing";
}

TEST_F(CombinatorsTest, FlatMapFollowsWhatItReads) {
  Harness h;
  const auto ada = h.newPerson("ada");
  const auto nickOfAda = QueriesFuncs::query([ada] { return P().nick.getValue(*ada).value_or("-"); });
  const auto observer = h.observe(nickOfAda);
  EXPECT_THAT(observer->values(), ElementsAre("-"));
  h.apply([&](const ChangeScope& s) { ChangeScopeFuncs::set(s, *ada, P().nick, std::optional<std::string>("a")); });
  EXPECT_THAT(observer->batches(), ElementsAre("-- +a "));
  h.apply([&](const ChangeScope& s) { s.set(*ada, P().name, "ada2"); });
  EXPECT_EQ(observer->calls(), 1) << "a change of another attribute is not read";

  // A sub-match checks itself by running the function again.
  const MatchPtr a = observer->current().at(0);
  tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(h.db()));
  EXPECT_EQ(a->validate(), ValidationResultEnum::Valid);
  const auto later = tendrildb::testing::RunChange(h.db(), [&](const ChangeScope& s) {
    ChangeScopeFuncs::set(s, *ada, P().nick, std::optional<std::string>("b"));
  });
  tendrildb::ScopedDbContext after(std::make_shared<tendrildb::DbContext>(later.dbAfter));
  EXPECT_EQ(a->validate(), ValidationResultEnum::Inconclusive);
}

TEST_F(CombinatorsTest, FilterThatRejectsEverythingAndEmptyResultsThatFillLater) {
  Harness h;
  const auto ada = h.newPerson("ada");
  const auto none = h.observe(QueriesFuncs::filter(QueriesFuncs::each(P()), [](const EntityPtr&) { return false; }));
  EXPECT_THAT(none->values(), IsEmpty());
  const auto nicks = h.observe(QueriesFuncs::filterNotNull(
      QueriesFuncs::map(QueriesFuncs::each(P()), [](const EntityPtr& e) { return P().nick.getValue(*e); })));
  EXPECT_THAT(nicks->values(), IsEmpty());
  h.apply([&](const ChangeScope& s) { ChangeScopeFuncs::set(s, *ada, P().nick, std::optional<std::string>("a")); });
  EXPECT_THAT(nicks->values(), ElementsAre("a"));
  EXPECT_EQ(none->calls(), 0);
}

TEST_F(CombinatorsTest, TheDeterminismCheckRefusesFunctionsThatChangeTheirMind) {
  Harness h(false, /*performAdditionalChecks=*/true);
  int calls = 0;
  const auto fickle = h.observe(QueriesFuncs::flatMap(QueriesFuncs::queryOf(1), [&calls](int32_t) {
    return std::vector<int32_t>{calls++ == 0 ? 1 : 2};
  }));
  EXPECT_THAT(fickle->values(), ElementsAre("<failure>"));
  // The outer match is collected while the producer is built.
  EXPECT_THAT(Messages("ERROR"), ElementsAre("query failed to provide producer: observable(flatMap(queryOf(1)))",
                                             "producer failed for: observable(flatMap(queryOf(1)))"));
  ASSERT_NE(dynamic_cast<const FailureMatch*>(fickle->initial()[0].get()), nullptr);
  try {
    std::rethrow_exception(static_cast<const FailureMatch&>(*fickle->initial()[0]).x());
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_THAT(std::string(e.what()), ::testing::MatchesRegex("Function .* produces different results on the same input, this will "
                                                               "lead to bugs in production\nfirst invocation: \\[1\\], second: \\[2\\]"));
  }
}

TEST_F(CombinatorsTest, ReadTrackingRecordsIndexQueriesAndDoesNotNest) {
  Harness h;
  const auto ada = h.newPerson("ada");
  tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(h.db()));
  auto [name, patterns] = impl::FlatMapFuncs::trackReads([&] { return P().name.getValue(*ada); });
  EXPECT_EQ(name, "ada");
  EXPECT_GE(patterns->size(), 1);
  EXPECT_THROW(impl::FlatMapFuncs::trackReads([&] { return impl::FlatMapFuncs::trackReads([] { return 0; }).first; }),
               quill::util::IllegalArgumentException);
  // The thread's query API is back after a failure.
  const auto q = tendrildb::DbContext::threadBound()->impl();
  EXPECT_THROW(impl::FlatMapFuncs::trackReads([]() -> int { throw std::runtime_error("f"); }), std::runtime_error);
  EXPECT_EQ(tendrildb::DbContext::threadBound()->impl(), q);
}

// ---- randomized comparison ------------------------------------------------------------------------

struct Named {
  std::string name;
  QueryPtr query;
};

std::vector<Named> Queries(const EntityPtr& first, const EntityPtr& second) {
  using Q = QueriesFuncs;
  const auto each = Q::each(P());
  return {
      {"each", each.impl},
      {"map name", Q::map(each, [](const EntityPtr& e) { return P().name.getValue(*e); }).impl},
      {"filter nick", Q::filter(each, [](const EntityPtr& e) { return P().nick.getValue(*e).has_value(); }).impl},
      {"flatMap tags", Q::flatMap(each, [](const EntityPtr& e) { return P().tags.getValue(*e); }).impl},
      {"getAttribute tags", Q::getAttribute(Q::map(each, [](const EntityPtr& e) { return e->eid(); }), P().tags.attr()).impl},
      {"lookupAttribute x", Q::lookupAttribute(Q::queryOf(Value("x")), P().tags.attr()).impl},
      {"mapNotNull friend", Q::mapNotNull(each,
                                          [](const EntityPtr& e) -> std::optional<std::string> {
                                            const auto f = P().friend_.getValue(*e);
                                            if (!f || !tendrildb::EntityFuncs::exists(**f)) return std::nullopt;
                                            return P().name.getValue(**f);
                                          })
                               .impl},
      // Retractions of a revalidated value reach the lookup under the database in which they held.
      {"friend tags", Q::getAttribute(Q::mapNotNull(each,
                                                    [](const EntityPtr& e) -> std::optional<tendrildb::EID> {
                                                      const auto f = P().friend_.getValue(*e);
                                                      if (!f) return std::nullopt;
                                                      return (*f)->eid();
                                                    }),
                                      P().tags.attr())
                          .impl},
      // A function of a retracted match reads the database in which the match held (the friend's
      // object is gone from the one after a change that retracts the friend).
      {"rawMap friend object", Q::rawMap(Q::mapNotNull(each,
                                                     [](const EntityPtr& e) -> std::optional<tendrildb::EID> {
                                                       const auto f = P().friend_.getValue(*e);
                                                       if (!f) return std::nullopt;
                                                       return (*f)->eid();
                                                     }),
                                       [](const MatchPtr& m) {
                                         const auto friend_ = tendrildb::EntityFuncs::entity(IntOf(m->value()));
                                         if (!friend_) throw quill::util::IllegalStateException("friend is gone");
                                         return friend_->Text();
                                       })
                                .impl},
      {"filterNotNull nick", Q::filterNotNull(Q::map(each, [](const EntityPtr& e) { return P().nick.getValue(*e); })).impl},
      {"query count y", Q::query([] {
                          return static_cast<int32_t>(tendrildb::EntityAttributeFuncs::entities(P().tags, Value("y")).size());
                        }).impl},
      {"existence", Q::existence(*first).impl},
      {"and", Q::and_(Q::existence(*first), Q::existence(*second)).impl},
      {"rawMap", Q::rawMap(each, [](const MatchPtr& m) { return m->value().Text() + "!"; }).impl},
  };
}

class World {
 public:
  explicit World(uint32_t seed) : random_(seed) {}

  void step(Harness& h) {
    h.apply([&](const ChangeScope& s) {
      const int ops = 1 + static_cast<int>(random_() % 3);
      for (int i = 0; i < ops; ++i) op(s, h);
    });
  }
  std::vector<EntityPtr> live;

 private:
  std::vector<std::string> someTags() {
    std::vector<std::string> tags;
    for (const char* t : {"x", "y", "z"}) {
      if (random_() % 2) tags.push_back(t);
    }
    return tags;
  }
  void op(const ChangeScope& s, Harness&) {
    const uint32_t kind = live.size() < 2 ? 0 : random_() % 6;
    if (kind == 0 || live.empty()) {
      const std::string name = "p" + std::to_string(next_++);
      const auto tags = someTags();
      live.push_back(P().new_(s, [&](tendrildb::EntityBuilder::Target& t) {
        t.set(P().name, name);
        if (!tags.empty()) t.set(P().tags, tags);
      }));
      return;
    }
    const size_t at = random_() % live.size();
    const EntityPtr e = live[at];
    switch (kind) {
      case 1:
        s.delete_(*e);
        live.erase(live.begin() + static_cast<ptrdiff_t>(at));
        return;
      case 2:
        ChangeScopeFuncs::set(s, *e, P().nick, random_() % 2 ? std::optional<std::string>("n" + std::to_string(random_() % 3))
                                                             : std::optional<std::string>());
        return;
      case 3: ChangeScopeFuncs::set(s, *e, P().tags, someTags()); return;
      case 4: {
        const EntityPtr other = live[random_() % live.size()];
        ChangeScopeFuncs::set(s, *e, P().friend_,
                              std::optional<std::shared_ptr<const tendrildb::testing::Person>>(
                                  std::static_pointer_cast<const tendrildb::testing::Person>(other)));
        return;
      }
      default: s.set(*e, P().name, "p" + std::to_string(next_++)); return;
    }
  }

  std::mt19937 random_;
  int next_ = 0;
};

int Iterations() {
  const auto env = quill::util::EnvironmentVariable("RETE_RANDOM_ITERATIONS");
  return env ? std::atoi(env->c_str()) : 80;
}

TEST_F(CombinatorsTest, IncrementalResultsEqualResultsFromScratchAfterEveryChange) {
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    Harness h;
    World world(seed);
    const auto first = h.newPerson("first", {"x"});
    const auto second = h.newPerson("second", {"y"});
    world.live = {first, second};
    const auto queries = Queries(first, second);
    std::vector<std::shared_ptr<RecordingObserver>> observers;
    for (const Named& q : queries) observers.push_back(h.observe(q.query));
    for (int i = 0; i < Iterations(); ++i) {
      world.step(h);
      Harness scratch(false, false, h.db());
      tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(h.db()));
      for (size_t k = 0; k < queries.size(); ++k) {
        const auto fresh = scratch.observe(queries[k].query);
        ASSERT_EQ(observers[k]->values(), fresh->values()) << queries[k].name << " seed " << seed << " step " << i;
        ASSERT_THAT(observers[k]->strays(), IsEmpty()) << queries[k].name;
        for (const MatchPtr& m : observers[k]->current()) {
          ASSERT_EQ(m->validate(), ValidationResultEnum::Valid) << queries[k].name << " " << m->Text();
        }
      }
    }
  }
  EXPECT_THAT(Messages("ERROR"), IsEmpty());
  EXPECT_THAT(Messages("WARN"), IsEmpty());
}

}  // namespace
