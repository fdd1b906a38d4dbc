// Read traces: the fold of stamps, the per-query traces over shared and local facts, and tracked
// expansions whose tx is the trace of their seed and reads.

#include "kernel/rebase/read_trace.h"
#include "kernel/rebase/tests/rebase_schema.h"
#include "kernel/tendrildb/builtin.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace quill::kernel::rebase {
namespace {

using namespace testing;
using fastutil::LongArrayList;

// Tests may list stamps in whatever order reads best, since trace does its own sorting.
int64_t TraceOf(std::initializer_list<int64_t> values) {
  LongArrayList list;
  for (const int64_t v : values) list.add(v);
  return ReadTraceFuncs::trace(list);
}

TEST(ReadTrace, FoldsSortedStamps) {
  // No stamps give 1. One stamp gives 31 plus a mix of it: 0 mixes to 0, which leaves 31, and 1
  // mixes to 0x9E37E78E98C4E4D1, which with 31 (0x1F) added ends in E4F0.
  EXPECT_EQ(TraceOf({}), 1);
  EXPECT_EQ(TraceOf({0}), 31);
  EXPECT_EQ(static_cast<uint64_t>(TraceOf({1})), 0x9E37E78E98C4E4F0ULL);
  // Order must not change a trace, but repeats must: a duplicate stamp is folded again, not
  // dropped as in a set.
  EXPECT_EQ(TraceOf({1, 2}), TraceOf({2, 1}));
  EXPECT_NE(TraceOf({1, 1}), TraceOf({1}));
  // trace sorts the list it is handed in place, so a caller that needs its own order has to keep a
  // copy.
  LongArrayList list;
  for (const int64_t v : {5, -3, 0}) list.add(v);
  ReadTraceFuncs::trace(list);
  EXPECT_EQ((std::vector<int64_t>{list.get(0), list.get(1), list.get(2)}), (std::vector<int64_t>{-3, 0, 5}));
}

struct World {
  std::shared_ptr<const DB> db;
  EID shared, local;
  TX sharedStamp;
};

// Built on the first call and then shared. The tests keep seeing the same facts and stamps, since
// db points to a const DB and Track drops the database its change returns.
const World& TheWorld() {
  static const World world = [] {
    World w;
    w.db = tendrildb::ChangeFuncs::change(SchemaDb(), 4, false, [&](const ChangeScope& s) {
             // Partition 2 holds the shared notes and partition 1 the local one. The linker is not
             // kept in World; its uid n3 gives the uid column a second shared value.
             w.shared = NewNote(s, 2, "two", "n2")->eid();
             w.local = NewNote(s, 1, "one", "n1")->eid();
             s.set(*NewNote(s, 2, "linker", "n3"), NoteType::get().title, "linker");
           }).dbAfter;
    w.sharedStamp = w.db->query(query::GetOne{w.shared, NoteType::get().title.attr()})->tx;
    return w;
  }();
  return world;
}

TEST(ReadTrace, PerQueryTracesCountSharedFactsOnly) {
  const auto& w = TheWorld();
  const Attribute title = NoteType::get().title.attr();
  const Attribute uid = Durable().Id.attr();
  const Attribute object = builtin::EntityObjectAttr();
  const TX s = w.sharedStamp;
  const auto sharedFacts = w.db->query(query::Entity{w.shared});
  // The facts are counted from the query, leaving out the entity object, so the expected trace is
  // that many copies of s whatever attributes a new note carries.
  int64_t traced = 0;
  bool hasObject = false;
  for (const auto& d : sharedFacts) {
    EXPECT_EQ(d.tx, s);  // one creation stamped them all
    hasObject = hasObject || d.attr == object;
    traced += d.attr == object ? 0 : 1;
  }
  // Without an entity object among the facts, its exclusion would go untested and the first case
  // could still pass.
  ASSERT_TRUE(hasObject);
  LongArrayList stamps;
  for (int64_t i = 0; i < traced; ++i) stamps.add(s);
  const int64_t entityTrace = ReadTraceFuncs::trace(stamps);

  struct Case {
    const char* what;
    IndexQuery query;
    int64_t trace;
  };
  // A trace of 1 is that of an empty stamp list. It is expected when the facts are local, when
  // nothing is found, and when the only fact read is the entity object. Queries of different kinds
  // that find one shared fact agree on TraceOf({s}), because only the stamp is folded.
  const Case cases[] = {
      {"entity: its facts but the entity object", query::Entity{w.shared}, entityTrace},
      {"entity of a local partition", query::Entity{w.local}, 1},
      {"get one of a shared entity", query::GetOne{w.shared, title}, TraceOf({s})},
      {"get one of a local entity", query::GetOne{w.local, title}, 1},
      {"get one of the entity object", query::GetOne{w.shared, object}, 1},
      {"get one without a value", query::GetOne{w.shared, NoteType::get().count.attr()}, 1},
      {"get many", query::GetMany{w.shared, title}, TraceOf({s})},
      {"contains of a shared entity", query::Contains{w.shared, title, "two"}, TraceOf({s})},
      {"contains without a match", query::Contains{w.shared, title, "nope"}, 1},
      {"contains of a local entity", query::Contains{w.local, title, "one"}, 1},
      {"lookup unique finding a shared entity", query::LookupUnique{uid, "n2"}, TraceOf({s})},
      {"lookup unique finding a local entity", query::LookupUnique{uid, "n1"}, 1},
      {"lookup unique finding nothing", query::LookupUnique{uid, "nobody"}, 1},
      {"lookup many", query::LookupMany{uid, "n2"}, TraceOf({s})},
      {"column over both partitions", query::Column{uid}, ReadTraceFuncs::trace(w.db->query(query::Column{uid}))},
  };
  for (const auto& c : cases) {
    // The answer has to equal that of a plain queryIndex, local facts included: a fact left out of
    // the trace must still be in the result.
    const auto [result, trace] = ReadTraceFuncs::traceQuery(*w.db, c.query);
    EXPECT_EQ(trace, c.trace) << c.what;
    EXPECT_EQ(result, w.db->queryIndex(c.query)) << c.what;
  }
  // The uid column holds two shared values of their own stamps and a local one, which is left out.
  const auto column = w.db->query(query::Column{uid});
  // Rebuilds the expectation from the partition of each eid: n2 and n3 give a stamp each, n1 gives
  // none. The size check keeps an empty column from passing, as both sides would then be 1.
  LongArrayList sharedStamps;
  for (const auto& d : column) {
    if (PartitionOf(d.eid) == 2) sharedStamps.add(d.tx);
  }
  EXPECT_EQ(sharedStamps.size(), 2);
  EXPECT_EQ(ReadTraceFuncs::trace(column), ReadTraceFuncs::trace(sharedStamps));
  EXPECT_ANY_THROW(ReadTraceFuncs::traceQuery(*w.db, query::All{}));
}

// Runs its queries through the context, in order, and records what they answered; it also checks
// existence and reads beneath the tracker, neither of which is traced.
struct Reading final : InstructionRecord<Reading> {
  std::vector<IndexQuery> queries;
  int64_t seed;
  // When set, expand throws after its queries have run, so the failure comes with reads already
  // made.
  bool fails = false;
  // expand is const, so the answers go to a vector behind a pointer. Neither this nor fails takes
  // part in equality.
  std::shared_ptr<std::vector<QueryResult>> seen = std::make_shared<std::vector<QueryResult>>();
  Reading(std::vector<IndexQuery> q, int64_t s, bool f = false) : queries(std::move(q)), seed(s), fails(f) {}
  InstructionExpansion expand(DbContext& context) const override {
    // Fetched during the call, so it is the query API installed at that moment, which under
    // tracking is the one that records reads; original() steps beneath it.
    const QPtr q = context.impl();
    q->assertEntityExists(TheWorld().shared, std::nullopt, std::nullopt);
    q->original()->queryIndex(query::Entity{TheWorld().shared});
    for (const auto& query : queries) seen->push_back(q->queryIndex(query));
    if (fails) throw util::IllegalStateException("expansion failed");
    return {{op::Assert{TheWorld().shared, NoteType::get().count.attr(), int64_t{1}}}, {}};
  }
  int64_t getSeed() const override { return seed; }
  bool operator==(const Reading& o) const { return queries == o.queries && seed == o.seed; }
};
QUILL_RECORD(Reading, queries, seed)

// Expands the instruction with tracking inside a change of the world; gives the expansion and the
// context's query API before and after the call.
struct Tracked {
  Expansion expansion;
  bool sameApiAfter;
};
// The change only supplies a live context. The optional is filled on both the normal and the
// caught path, so the final dereference is valid.
Tracked Track(const std::shared_ptr<const Reading>& instruction) {
  std::optional<Tracked> out;
  tendrildb::ChangeFuncs::change(TheWorld().db, 4, false, [&](const ChangeScope& s) {
    DbContext& context = s.context();
    const QPtr before = context.impl();
    // The catch sits inside the change body so that the comparison below also runs after a failed
    // expansion. That path leaves an empty expansion, and only sameApiAfter is worth reading.
    try {
      out.emplace(Tracked{ReadTraceFuncs::expandInstructionWithReadTracking(context, *MutOf(context), instruction), false});
    } catch (const util::IllegalStateException&) {
      out.emplace(Tracked{{}, false});
    }
    out->sameApiAfter = context.impl() == before;
  });
  return std::move(*out);
}

TEST(ReadTrace, TrackedExpansionStampsSeedAndReads) {
  const auto& w = TheWorld();
  const Attribute title = NoteType::get().title.attr();
  const TX s = w.sharedStamp;
  const IndexQuery shared = query::GetOne{w.shared, title};
  const IndexQuery local = query::GetOne{w.local, title};
  struct Case {
    const char* what;
    std::vector<IndexQuery> queries;
    int64_t tx;
  };
  // The expected tx folds the seed, 1, with one trace per query. With no query it is TraceOf({1}),
  // so the existence check and the read through original() add nothing. A local read has trace 1
  // and is still an entry, giving {1, 1}. The seed is sorted in with the traces and has no fixed
  // place.
  const Case cases[] = {
      {"no query", {}, static_cast<int64_t>(31 + 0x9E37E78E98C4E4D1ULL)},
      {"a shared read", {shared}, TraceOf({1, TraceOf({s})})},
      {"reads in another order stamp alike", {local, shared}, TraceOf({1, 1, TraceOf({s})})},
      {"the same read twice counts twice", {shared, shared}, TraceOf({1, TraceOf({s}), TraceOf({s})})},
      {"a read of local facts still counts", {local}, TraceOf({1, 1})},
      {"two reads of local facts", {local, local}, TraceOf({1, 1, 1})},
  };
  for (const auto& c : cases) {
    const auto instruction = std::make_shared<const Reading>(c.queries, 1);
    const Tracked tracked = Track(instruction);
    EXPECT_EQ(tracked.expansion.tx, c.tx) << c.what;
    EXPECT_TRUE(tracked.sameApiAfter) << c.what;
    // Everything but tx is the plain expansion's; the reads answered what untracked reads answer.
    EXPECT_EQ(tracked.expansion.ops.size(), 1u) << c.what;
    EXPECT_TRUE(SameInstruction(tracked.expansion.instruction, instruction)) << c.what;
    EXPECT_EQ(tracked.expansion.sharedInstruction, nullptr) << c.what;
    // Ends the test on a mismatch, since the loop below indexes seen by the positions of queries.
    ASSERT_EQ(instruction->seen->size(), c.queries.size()) << c.what;
    for (size_t i = 0; i < c.queries.size(); ++i) EXPECT_EQ((*instruction->seen)[i], w.db->queryIndex(c.queries[i])) << c.what;
  }
  EXPECT_EQ(Track(std::make_shared<const Reading>(std::vector<IndexQuery>{local, shared}, 1)).expansion.tx,
            Track(std::make_shared<const Reading>(std::vector<IndexQuery>{shared, local}, 1)).expansion.tx);
  EXPECT_NE(Track(std::make_shared<const Reading>(std::vector<IndexQuery>{local}, 1)).expansion.tx,
            Track(std::make_shared<const Reading>(std::vector<IndexQuery>{local, local}, 1)).expansion.tx);
}

// If the tracker stayed installed after the exception, later queries in the same change would
// still go through it.
TEST(ReadTrace, FailedExpansionPutsTheQueryApiBack) {
  const Tracked tracked = Track(std::make_shared<const Reading>(std::vector<IndexQuery>{query::Entity{TheWorld().shared}}, 1, true));
  EXPECT_TRUE(tracked.sameApiAfter);
}

}  // namespace
}  // namespace quill::kernel::rebase
