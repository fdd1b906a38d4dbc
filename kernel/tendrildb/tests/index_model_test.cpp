// Randomized check of the index against a plain ordered model: random assertions and retractions over
// every kind of attribute in all five partitions, each change under its own editor, every query kind
// compared after every change, and every earlier snapshot compared again at the end.

#include "kernel/base/editor.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/impl/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <vector>

namespace {

using namespace tendrildb;
using impl::Index;
using quill::util::Editor;

// A datom's identity for comparisons: (eid, attr, value text, value kind, tx).
using Key = std::tuple<EID, int32_t, size_t, std::string, TX>;
Key KeyOf(const Datom& d) { return {d.eid, d.attr.attr, d.value.storage().index(), d.value.Text(), d.tx}; }

std::vector<Key> Sorted(const DatomList& list) {
  std::vector<Key> keys;
  for (const auto& d : list) {
    EXPECT_TRUE(d.added) << ToString(d);
    keys.push_back(KeyOf(d));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Partition numbers of a list answer never go down: partition 0 first, partition 4 last.
void ExpectGroupedByPartition(const DatomList& list) {
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LE(PartitionOf(list[i - 1].eid), PartitionOf(list[i].eid));
}

struct Fact {
  EID eid;
  Attribute attr;
  Value value;
  TX tx;
};

// The model: every stored fact, in insertion order.
struct Model {
  std::vector<Fact> facts;

  std::vector<const Fact*> Find(EID e, Attribute a) const {
    std::vector<const Fact*> out;
    for (const auto& f : facts)
      if (f.eid == e && f.attr == a) out.push_back(&f);
    return out;
  }
  const Fact* Find(EID e, Attribute a, const Value& v) const {
    for (const auto& f : facts)
      if (f.eid == e && f.attr == a && f.value == v) return &f;
    return nullptr;
  }
  void Erase(const Fact* f) { facts.erase(facts.begin() + (f - facts.data())); }

  DatomList Where(auto pred) const {
    DatomList out;
    for (const auto& f : facts)
      if (pred(f)) out.push_back(Datom{f.eid, f.attr, f.value, f.tx, true});
    return out;
  }
};

class IndexModelTest : public ::testing::Test {
 protected:
  IndexModelTest() {
    const auto attr = [](int32_t id, int32_t schema) { return Attribute::Make(900000 + id, Schema(schema)); };
    one_ = attr(1, 0);
    many_ = attr(2, Schema::kMany);
    indexed_ = attr(3, Schema::kIndexed);
    unique_ = attr(4, Schema::kUnique);
    indexed_many_ = attr(5, Schema::kIndexed | Schema::kMany);
    ref_ = attr(6, Schema::kRef);
    ref_many_ = attr(7, Schema::kRef | Schema::kMany);
    ref_unique_ = attr(8, Schema::kRef | Schema::kUnique);
    ref_indexed_ = attr(9, Schema::kRef | Schema::kIndexed);
    type_ = builtin::EntityTypeAttr();
    possible_ = builtin::PossibleAttributesAttr();
    value_attrs_ = {one_, many_, indexed_, unique_, indexed_many_};
    ref_attrs_ = {ref_, ref_many_, ref_unique_, ref_indexed_, type_};
    for (int p = 0; p < kPartitionCount; ++p)
      for (int i = 0; i < 4; ++i) entities_.push_back(MakeEid(p, 5000 + i));
    // Two entity types, in partitions 0 and 2, listing different attributes.
    types_ = {MakeEid(0, 6000), MakeEid(2, 6001)};
  }

  bool IsUniqueAttr(Attribute a) const { return a.schema().unique(); }

  Value RandomValue(Attribute a) {
    if (a == type_) return Value(types_[rng_() % types_.size()]);
    if (a.schema().isRef()) return Value(entities_[rng_() % entities_.size()]);
    switch (rng_() % 3) {
      case 0:
        return Value(static_cast<int32_t>(rng_() % 4));
      case 1:
        return Value("s" + std::to_string(rng_() % 4));
      default:
        return Value(static_cast<int64_t>(rng_() % 4));
    }
  }

  // The datoms the index must report for an assertion, applied to the model.
  DatomList ModelAdd(Model& m, EID e, Attribute a, const Value& v, TX tx) {
    if (m.Find(e, a, v)) return {};
    DatomList out;
    if (!a.schema().isMany()) {
      auto held = m.Find(e, a);
      if (!held.empty()) {
        out.push_back(Datom{e, a, held[0]->value, held[0]->tx, false});
        m.Erase(held[0]);
      }
    }
    out.push_back(Datom{e, a, v, tx, true});
    m.facts.push_back(Fact{e, a, v, tx});
    return out;
  }

  DatomList ModelRemove(Model& m, EID e, Attribute a, const Value& v) {
    const Fact* f = m.Find(e, a, v);
    if (!f) return {};
    DatomList out{Datom{e, a, v, f->tx, false}};
    m.Erase(f);
    return out;
  }

  // A random fact of any kind of attribute.
  Fact RandomFact(TX tx) {
    const bool pick_ref = rng_() % 2 == 0;
    const auto& attrs = pick_ref ? ref_attrs_ : value_attrs_;
    Attribute a = attrs[rng_() % attrs.size()];
    EID e = entities_[rng_() % entities_.size()];
    if (rng_() % 10 == 0) {  // entity types list their attributes
      a = possible_;
      e = types_[rng_() % types_.size()];
    }
    Value v = a == possible_ ? Value(rng_() % 2 ? attrs[rng_() % attrs.size()].attr : one_.attr) : RandomValue(a);
    return Fact{e, a, v, tx};
  }

  // The index keeps uniqueness only as far as its writer does: one holder per unique value.
  bool TakenByAnother(const Model& m, const Fact& f) const {
    if (!IsUniqueAttr(f.attr)) return false;
    return std::any_of(m.facts.begin(), m.facts.end(),
                       [&](const Fact& g) { return g.attr == f.attr && g.value == f.value && g.eid != f.eid; });
  }

  void Step(Index& index, Model& m, const Editor& editor, TX tx) {
    auto [e, a, v, unused] = RandomFact(tx);
    const bool remove = rng_() % 3 == 0;
    DatomList expected;
    if (remove) {
      // Retractions name a value the entity holds, or (for many-valued attributes) any value.
      auto held = m.Find(e, a);
      if (!held.empty() && rng_() % 4 != 0) v = held[rng_() % held.size()]->value;
      if (!a.schema().isMany() && !held.empty() && !(held[0]->value == v)) v = held[0]->value;
      expected = ModelRemove(m, e, a, v);
    } else {
      if (TakenByAnother(m, Fact{e, a, v, tx})) return;
      expected = ModelAdd(m, e, a, v, tx);
    }
    DatomList reported;
    const auto sink = [&reported](const Datom& d) { reported.push_back(d); };
    const Index before = index;
    index = remove ? index.remove(editor, e, a, v, sink) : index.add(editor, e, a, v, tx, sink);
    ASSERT_EQ(reported, expected) << (remove ? "remove " : "add ") << e << " " << a.attr << " " << v.Text();
    if (expected.empty()) {
      EXPECT_TRUE(index == before);
    }
  }

  void Check(const Index& index, const Model& m) {
    for (Attribute a : all_attrs()) {
      auto got = std::get<DatomList>(index.queryIndex(query::Column{a}));
      ExpectGroupedByPartition(got);
      EXPECT_EQ(Sorted(got), Sorted(m.Where([&](const Fact& f) { return f.attr == a; }))) << a.attr;
      const PartitionList some{3, 1};
      EXPECT_EQ(Sorted(std::get<DatomList>(index.queryIndex(query::Column{a, some}))),
                Sorted(m.Where([&](const Fact& f) {
                  return f.attr == a && (PartitionOf(f.eid) == 3 || PartitionOf(f.eid) == 1);
                })));
    }
    for (EID e : entities_) {
      CheckEntity(index, m, e);
      EXPECT_EQ(index.entityExists(e), !m.Find(e, type_).empty());
      for (Attribute a : all_attrs()) {
        EXPECT_EQ(Sorted(std::get<DatomList>(index.queryIndex(query::GetMany{e, a}))),
                  Sorted(m.Where([&](const Fact& f) { return f.eid == e && f.attr == a; })));
        if (!a.schema().isMany()) {
          auto held = m.Find(e, a);
          auto got = std::get<std::optional<Versioned>>(index.queryIndex(query::GetOne{e, a, false}));
          if (held.empty()) {
            EXPECT_FALSE(got.has_value());
          } else {
            EXPECT_EQ(got, (Versioned{held[0]->value, held[0]->tx}));
          }
        }
        for (int i = 0; i < 3; ++i) {
          const Value v = RandomValue(a);
          const Fact* f = m.Find(e, a, v);
          auto got = std::get<std::optional<TX>>(index.queryIndex(query::Contains{e, a, v}));
          EXPECT_EQ(got, f ? std::optional<TX>(f->tx) : std::nullopt);
        }
      }
      auto refs = std::get<DatomList>(index.queryIndex(query::RefsTo{e}));
      ExpectGroupedByPartition(refs);
      EXPECT_EQ(Sorted(refs), Sorted(m.Where([&](const Fact& f) {
                  return f.attr.schema().isRef() && f.value == Value(e);
                })));
    }
    for (Attribute a : {indexed_, unique_, indexed_many_, ref_, ref_many_, ref_unique_, ref_indexed_}) {
      for (int i = 0; i < 4; ++i) {
        const Value v = RandomValue(a);
        auto got = std::get<DatomList>(index.queryIndex(query::LookupMany{a, v}));
        ExpectGroupedByPartition(got);
        EXPECT_EQ(Sorted(got), Sorted(m.Where([&](const Fact& f) { return f.attr == a && f.value == v; })));
        if (a.schema().unique()) {
          auto unique = std::get<std::optional<VersionedEID>>(index.queryIndex(query::LookupUnique{a, v}));
          auto holders = m.Where([&](const Fact& f) { return f.attr == a && f.value == v; });
          if (holders.empty()) {
            EXPECT_FALSE(unique.has_value());
          } else {
            EXPECT_EQ(unique, (VersionedEID{holders[0].eid, holders[0].tx}));
          }
        }
      }
    }
  }

  void CheckEntity(const Index& index, const Model& m, EID e) {
    auto got = std::get<DatomList>(index.queryIndex(query::Entity{e}));
    auto type = m.Find(e, type_);
    if (type.empty()) {
      EXPECT_TRUE(got.empty());
      return;
    }
    const EID t = type[0]->value.Int();
    DatomList expected;
    for (const auto* listed : m.Find(t, possible_)) {
      for (const auto* f : m.Find(e, Attribute(listed->value.Int()))) {
        expected.push_back(Datom{f->eid, f->attr, f->value, f->tx, true});
      }
    }
    EXPECT_EQ(Sorted(got), Sorted(expected)) << e;
    // Grouped attribute by attribute.
    std::vector<int32_t> order;
    for (const auto& d : got)
      if (order.empty() || order.back() != d.attr.attr) order.push_back(d.attr.attr);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
  }

  std::vector<Attribute> all_attrs() const {
    auto out = value_attrs_;
    out.insert(out.end(), ref_attrs_.begin(), ref_attrs_.end());
    out.push_back(possible_);
    return out;
  }

  std::mt19937_64 rng_{20261219};
  Attribute one_, many_, indexed_, unique_, indexed_many_, ref_, ref_many_, ref_unique_, ref_indexed_, type_, possible_;
  std::vector<Attribute> value_attrs_, ref_attrs_;
  std::vector<EID> entities_;
  std::vector<EID> types_;
};

TEST_F(IndexModelTest, RandomChangesMatchTheModelAndSnapshotsNeverChange) {
  Index index = Index::Empty();
  Model model;
  std::vector<std::pair<Index, Model>> snapshots;
  TX tx = 100;
  for (int change = 0; change < 60; ++change) {
    const Editor editor;
    const int steps = 1 + static_cast<int>(rng_() % 25);
    for (int s = 0; s < steps; ++s) {
      Step(index, model, editor, ++tx);
      if (HasFatalFailure()) return;
    }
    if (change % 5 == 0) Check(index, model);
    snapshots.emplace_back(index, model);
  }
  Check(index, model);
  for (const auto& [snapshot, expected] : snapshots) Check(snapshot, expected);
}

TEST_F(IndexModelTest, OneLongChangeUnderOneEditorMatchesTheModel) {
  Index index = Index::Empty();
  Model model;
  const Index empty = index;
  const Editor editor;
  for (int s = 0; s < 1500; ++s) {
    Step(index, model, editor, 1000 + s);
    if (HasFatalFailure()) return;
  }
  Check(index, model);
  Check(empty, Model{});
}

// Bulk assertion against one-by-one assertion: the same index contents and, for each entity and
// attribute, the same datoms in the same order; the index it started from never changes.
TEST_F(IndexModelTest, AddAllMatchesAddingOneByOne) {
  for (int round = 0; round < 12; ++round) {
    Index base = Index::Empty();
    Model model;
    {
      const Editor building;
      const int steps = round % 3 == 0 ? 0 : 400;
      for (int s = 0; s < steps; ++s) {
        Step(base, model, building, 10 + s);
        if (HasFatalFailure()) return;
      }
    }
    const Model baseModel = model;
    // Facts of any kind, some repeated, some replacing a single value within the batch, with their own tx.
    std::vector<Fact> facts;
    DatomList expected;
    for (int i = 0; i < 300; ++i) {
      Fact f = rng_() % 8 == 0 && !facts.empty() ? facts[rng_() % facts.size()] : RandomFact(0);
      f.tx = 5000 + static_cast<TX>(rng_() % 3);
      if (TakenByAnother(model, f)) continue;
      const DatomList reported = ModelAdd(model, f.eid, f.attr, f.value, f.tx);
      expected.insert(expected.end(), reported.begin(), reported.end());
      facts.push_back(f);
    }
    std::vector<impl::Assertion> assertions;
    for (const Fact& f : facts) assertions.push_back({f.eid, f.attr, &f.value, f.tx});

    DatomList reported;
    const Editor change;
    const auto bulk = base.addAll(change, assertions, [&reported](const Datom& d) { reported.push_back(d); });
    ASSERT_TRUE(bulk.has_value()) << round;
    Check(*bulk, model);
    Check(base, baseModel);
    // Per entity and attribute the order is the one of adding one by one.
    auto byFact = [](const DatomList& list) {
      std::map<std::pair<EID, int32_t>, std::vector<std::pair<Key, bool>>> out;
      for (const auto& d : list) out[{d.eid, d.attr.attr}].emplace_back(KeyOf(d), d.added);
      return out;
    };
    EXPECT_EQ(byFact(reported), byFact(expected)) << round;
    if (HasFailure()) return;
  }
}

// A batch written entity by entity, as a restore writes one: entities in descending order, and more
// attributes than a batch is counted into place by. Bulk and one-by-one give the same index and reports.
TEST_F(IndexModelTest, AddAllOfEntityByEntityBatchesMatchesAddingOneByOne) {
  std::vector<Attribute> kinds{one_, many_, indexed_, unique_, ref_, ref_many_};
  for (const int width : {6, 80}) {
    std::vector<Attribute> attrs;
    for (int i = 0; i < width; ++i) {
      attrs.push_back(Attribute::Make(910000 + i, kinds[static_cast<size_t>(i) % kinds.size()].schema()));
    }
    std::vector<EID> eids;
    for (int p = 0; p < kPartitionCount; p += 2)
      for (int i = 0; i < 40; ++i) eids.push_back(MakeEid(p, 7000 + i));
    std::reverse(eids.begin(), eids.end());
    std::vector<Fact> facts;
    for (const EID e : eids) {
      for (const Attribute a : attrs) {
        const Value v = a.schema().isRef() ? Value(eids[rng_() % eids.size()])
                        : a.schema().unique() ? Value("u" + std::to_string(e))
                                              : Value(static_cast<int32_t>(rng_() % 5));
        facts.push_back(Fact{e, a, v, 7});
        if (a.schema().isMany()) facts.push_back(Fact{e, a, Value(static_cast<int32_t>(rng_() % 5)), 7});
      }
    }
    std::vector<impl::Assertion> assertions;
    for (const Fact& f : facts) assertions.push_back({f.eid, f.attr, &f.value, f.tx});

    DatomList viaBulk, oneByOne;
    const Editor bulkChange, singleChange;
    const auto bulk = Index::Empty().addAll(bulkChange, assertions, [&viaBulk](const Datom& d) { viaBulk.push_back(d); });
    ASSERT_TRUE(bulk.has_value()) << width;
    Index single = Index::Empty();
    for (const Fact& f : facts) {
      single = single.add(singleChange, f.eid, f.attr, f.value, f.tx, [&oneByOne](const Datom& d) { oneByOne.push_back(d); });
    }
    for (const Attribute a : attrs) {
      EXPECT_EQ(Sorted(std::get<DatomList>(bulk->queryIndex(query::Column{a}))),
                Sorted(std::get<DatomList>(single.queryIndex(query::Column{a}))))
          << width << " " << a.attr;
    }
    for (const EID target : eids) {
      EXPECT_EQ(Sorted(std::get<DatomList>(bulk->queryIndex(query::RefsTo{target}))),
                Sorted(std::get<DatomList>(single.queryIndex(query::RefsTo{target}))));
    }
    const Value someUnique("u" + std::to_string(eids[7]));
    EXPECT_EQ(std::get<std::optional<VersionedEID>>(bulk->queryIndex(query::LookupUnique{attrs[3], someUnique})),
              (VersionedEID{eids[7], 7}));
    std::sort(viaBulk.begin(), viaBulk.end(), [](const Datom& a, const Datom& b) { return KeyOf(a) < KeyOf(b); });
    std::sort(oneByOne.begin(), oneByOne.end(), [](const Datom& a, const Datom& b) { return KeyOf(a) < KeyOf(b); });
    EXPECT_EQ(viaBulk, oneByOne) << width;
  }
}

// A batch of one attribute over many entities, as a restore applies one: the entities out of order,
// some asserted again further on (a single value replaced, a many-valued one grown). Bulk and one by
// one give the same index and, per entity, the same reports in the same order, and the value and
// reference indexes answer alike for values asserted; in batches of 1,500 and of 12,000 facts.
TEST_F(IndexModelTest, AddAllOfOneAttributeMatchesAddingOneByOne) {
  for (const int count : {1500, 12000})
  for (const Attribute a : {one_, many_, indexed_, unique_, ref_, ref_many_}) {
    SCOPED_TRACE(count);
    std::vector<EID> eids;
    for (int i = 0; i < count; ++i) eids.push_back(MakeEid(1, 9000 + static_cast<int32_t>(rng_() % (2 * count))));
    std::vector<Fact> facts;
    for (size_t i = 0; i < eids.size(); ++i) {
      const Value v = a.schema().isRef()    ? Value(eids[rng_() % eids.size()])
                      : a.schema().unique() ? Value("u" + std::to_string(i))
                                            : Value(static_cast<int32_t>(rng_() % 50));
      facts.push_back(Fact{eids[i], a, v, 7 + static_cast<TX>(i % 3)});
    }
    std::vector<impl::Assertion> assertions;
    for (const Fact& f : facts) assertions.push_back({f.eid, f.attr, &f.value, f.tx});

    DatomList viaBulk, oneByOne;
    const Editor bulkChange, singleChange;
    const auto bulk = Index::Empty().addAll(bulkChange, assertions, [&viaBulk](const Datom& d) { viaBulk.push_back(d); });
    ASSERT_TRUE(bulk.has_value()) << a.attr;
    Index single = Index::Empty();
    for (const Fact& f : facts) {
      single = single.add(singleChange, f.eid, f.attr, f.value, f.tx, [&oneByOne](const Datom& d) { oneByOne.push_back(d); });
    }
    EXPECT_EQ(Sorted(std::get<DatomList>(bulk->queryIndex(query::Column{a}))),
              Sorted(std::get<DatomList>(single.queryIndex(query::Column{a}))))
        << a.attr;
    // The value and reference indexes, by some of the values asserted.
    if (impl::InValueIndex(a.schema()) || a.schema().isRef()) {
      for (size_t i = 0; i < facts.size(); i += facts.size() / 50) {
        const Value& v = facts[i].value;
        EXPECT_EQ(Sorted(std::get<DatomList>(bulk->queryIndex(query::LookupMany{a, v}))),
                  Sorted(std::get<DatomList>(single.queryIndex(query::LookupMany{a, v}))))
            << a.attr << " " << v.Text();
        if (a.schema().unique()) {
          EXPECT_EQ(std::get<std::optional<VersionedEID>>(bulk->queryIndex(query::LookupUnique{a, v})),
                    std::get<std::optional<VersionedEID>>(single.queryIndex(query::LookupUnique{a, v})));
        }
        if (a.schema().isRef()) {
          EXPECT_EQ(Sorted(std::get<DatomList>(bulk->queryIndex(query::RefsTo{v.Int()}))),
                    Sorted(std::get<DatomList>(single.queryIndex(query::RefsTo{v.Int()}))));
        }
      }
    }
    const auto byEntity = [](const DatomList& list) {
      std::map<EID, std::vector<std::pair<Key, bool>>> out;
      for (const auto& d : list) out[d.eid].emplace_back(KeyOf(d), d.added);
      return out;
    };
    EXPECT_EQ(byEntity(viaBulk), byEntity(oneByOne)) << a.attr;
  }
}

// Whatever add would refuse makes addAll give none and change nothing; adding one by one then fails.
TEST_F(IndexModelTest, AddAllLeavesFailuresToAddingOneByOne) {
  Index base = Index::Empty();
  const Editor building;
  base = base.add(building, entities_[0], unique_, Value("taken"), 1, [](const Datom&) {});
  const Value taken("taken"), other("other"), text("x"), ref(entities_[1]);
  struct Case {
    const char* what;
    std::vector<impl::Assertion> assertions;
  };
  const std::vector<Case> cases{
      {"unique value of another entity", {{entities_[2], one_, &other, 2}, {entities_[1], unique_, &taken, 2}}},
      {"unique value given twice in the batch", {{entities_[1], unique_, &other, 2}, {entities_[2], unique_, &other, 2}}},
      {"reference to a text", {{entities_[1], one_, &other, 2}, {entities_[1], ref_, &text, 2}}},
      {"partition out of range", {{entities_[1], one_, &other, 2}, {static_cast<EID>(5u << 28 | 1u), one_, &other, 2}}},
  };
  for (const Case& c : cases) {
    int reports = 0;
    const Editor change;
    EXPECT_FALSE(base.addAll(change, c.assertions, [&reports](const Datom&) { ++reports; }).has_value()) << c.what;
    EXPECT_EQ(reports, 0) << c.what;
    EXPECT_TRUE(std::get<DatomList>(base.queryIndex(query::Column{one_})).empty()) << c.what;
    Index oneByOne = base;
    EXPECT_ANY_THROW({
      for (const impl::Assertion& a : c.assertions) {
        oneByOne = oneByOne.add(change, a.eid, a.attribute, *a.value, a.tx, [](const Datom&) {});
      }
    }) << c.what;
  }
}

// In a large batch (its uniqueness check sorted digit by digit) a unique value meets its repeat however
// far apart the two are, and only a repeat of one attribute within one partition makes addAll give none:
// the same value under another unique attribute, in another partition or asserted again by its own
// entity is free.
TEST_F(IndexModelTest, AddAllOfALargeBatchFindsEveryRepeatedUniqueValue) {
  const Attribute otherUnique = Attribute::Make(900100, Schema(Schema::kUnique));
  constexpr int kEntities = 3000;
  std::vector<Value> values;
  for (int i = 0; i < kEntities; ++i) values.emplace_back("u" + std::to_string(i));
  struct Case {
    const char* what;
    EID eid;
    Attribute attribute;
    bool added;
  };
  const std::vector<Case> cases{
      {"another entity of the partition", MakeEid(1, kEntities + 7), unique_, false},
      {"another unique attribute", MakeEid(1, kEntities + 7), otherUnique, true},
      {"another partition", MakeEid(3, 7), unique_, true},
      {"its own entity again", MakeEid(1, 1), unique_, true},
  };
  for (const Case& c : cases) {
    std::vector<impl::Assertion> assertions;
    for (int i = 0; i < kEntities; ++i) assertions.push_back({MakeEid(1, i), unique_, &values[i], 2});
    assertions.push_back({c.eid, c.attribute, &values[1], 3});
    const Editor change;
    const auto bulk = Index::Empty().addAll(change, assertions, [](const Datom&) {});
    ASSERT_EQ(bulk.has_value(), c.added) << c.what;
    if (!bulk) continue;
    const auto held = std::get<std::optional<Versioned>>(bulk->queryIndex(query::GetOne{c.eid, c.attribute}));
    ASSERT_TRUE(held.has_value()) << c.what;
    EXPECT_EQ(*held->x, values[1]) << c.what;
    EXPECT_EQ(std::get<std::optional<VersionedEID>>(bulk->queryIndex(query::LookupUnique{unique_, values[kEntities - 1]})),
              (VersionedEID{MakeEid(1, kEntities - 1), 2}))
        << c.what;
  }
}

// A unique value that its holder gives up earlier in the batch is free for another entity, whichever of
// the two comes first in the index's order.
TEST_F(IndexModelTest, AddAllHandsUniqueValuesOver) {
  struct Case {
    Attribute attribute;
    Value taken, other;
    EID giver, taker;
  };
  const std::vector<Case> cases{
      {unique_, Value("taken"), Value("other"), entities_[0], entities_[1]},
      {unique_, Value("taken"), Value("other"), entities_[1], entities_[0]},
      {ref_unique_, Value(entities_[3]), Value(entities_[4]), entities_[0], entities_[1]},
      {ref_unique_, Value(entities_[3]), Value(entities_[4]), entities_[1], entities_[0]},
  };
  for (const Case& c : cases) {
    const Editor building;
    const Index base = Index::Empty().add(building, c.giver, c.attribute, c.taken, 1, [](const Datom&) {});
    const std::vector<impl::Assertion> handOver{{c.giver, c.attribute, &c.other, 2}, {c.taker, c.attribute, &c.taken, 3}};
    const Editor change;
    const auto bulk = base.addAll(change, handOver, [](const Datom&) {});
    ASSERT_TRUE(bulk.has_value());
    EXPECT_EQ(std::get<std::optional<VersionedEID>>(bulk->queryIndex(query::LookupUnique{c.attribute, c.taken})),
              (VersionedEID{c.taker, 3}))
        << c.giver << " to " << c.taker;
    EXPECT_EQ(std::get<std::optional<VersionedEID>>(bulk->queryIndex(query::LookupUnique{c.attribute, c.other})),
              (VersionedEID{c.giver, 2}));
  }
}

}  // namespace
