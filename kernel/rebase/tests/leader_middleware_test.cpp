// The daemon's middleware chain: changes and the transactions they record, the refusal of references
// from shared to local data, shared effects, the workspace clock, and the order of the chain on every
// change of a real kernel, its first one included.

#include "kernel/rebase/daemon_kernel.h"
#include "kernel/rebase/leader_middleware.h"
#include "kernel/rebase/rebase_entities.h"
#include "kernel/rebase/tests/rebase_schema.h"
#include "kernel/transactor/tests/test_support.h"
#include "kernel/util/random.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/db_util.h"

#include <gtest/gtest.h>

namespace quill::kernel::rebase {
namespace {

using namespace testing;
using quill::runtime::Scope;
using quill::runtime::Task;

// What one change left: the names of its transaction's instructions (none without a transaction),
// its index, the failure that refused it, and the workspace clock's index afterwards.
struct Recorded {
  // Empty means that no transaction was recorded, which differs from a transaction with an empty
  // list of names.
  std::optional<std::vector<std::string>> names;
  // Stays -1 without a transaction, as the first real index is 0.
  int64_t index = -1;
  std::string failure;
  int64_t clockAfter = -1;
  // Whether the change's meta has an entry under SharedKey. It is expected for purely local
  // changes too, and stays false when the change was refused.
  bool sharedEntry = false;
  // An expected failure that ends with "..." matches every failure that begins with the rest.
  bool operator==(const Recorded& o) const {
    auto same = [](const std::string& a, const std::string& b) {
      // Only the right-hand side is read as a pattern, so the comparison is not symmetric: the
      // expected value must be the second argument of EXPECT_EQ. With "abc..." expected, "abcd"
      // matches and "abd" does not.
      if (b.size() >= 3 && b.compare(b.size() - 3, 3, "...") == 0) return a.rfind(b.substr(0, b.size() - 3), 0) == 0;
      return a == b;
    };
    return names == o.names && index == o.index && same(failure, o.failure) && clockAfter == o.clockAfter &&
           sharedEntry == o.sharedEntry;
  }
};
// Found by the test library through the argument's namespace, so a mismatch prints the fields
// instead of raw bytes.
void PrintTo(const Recorded& r, std::ostream* os) {
  *os << "names=" << (r.names ? ::testing::PrintToString(*r.names) : "none") << " index=" << r.index << " failure=" << r.failure
      << " clockAfter=" << r.clockAfter << " shared=" << r.sharedEntry;
}

ClientClock ClockOf(const std::shared_ptr<const DB>& db) {
  std::optional<ClientClock> clock;
  // The clock is read through the current change, so a change that writes nothing is opened just
  // for the read. The optional carries the value out of the callback.
  tendrildb::ChangeFuncs::change(db, 4, false, [&](const ChangeScope&) { clock = WorkspaceClockEntityType::get().getClientClock(); });
  return *clock;
}

// A database with the rebase types, the workspace clock and the test schema, advanced by Run.
class Chain {
 public:
  // A test may pass a chain of its own; without one, the daemon's full chain is used.
  explicit Chain(MiddlewarePtr middleware = RebaseKernelFuncs::daemonMiddleware()) : middleware_(std::move(middleware)) {
    // initDb has to come first, as it registers the entity type that the workspace clock is made
    // from. This setup does not go through performChange, so it records no transaction and the
    // clock starts at 0.
    db_ = tendrildb::ChangeFuncs::change(SchemaDb(), 4, false, [&](const ChangeScope& s) {
            middleware_->initDb(s);
            WorkspaceClockEntityFuncs::initWorkspaceClock(s);
          }).dbAfter;
  }

  Recorded Run(const ChangeBody& body, tendrildb::Change* out = nullptr) {
    Recorded r;
    try {
      // The middleware gets the body as the next step and decides what surrounds it, as in a
      // running kernel.
      auto change = tendrildb::ChangeFuncs::change(db_, 4, false, [&](const ChangeScope& s) { middleware_->performChange(s, body); });
      // Reached only when the change succeeded. After a failure db_ is still the former database,
      // so later changes go on as if the refused one had not happened.
      db_ = change.dbAfter;
      r.sharedEntry = change.meta.get(SharedKey()).has_value();
      if (const auto result = change.meta.get(TransactionResultKey())) {
        const Transaction& tx = std::get<TransactionApplied>(*result).tx;
        // Engaged before the loop, so that a transaction without instructions gives an empty list
        // and not "none".
        r.names.emplace();
        for (const auto& i : tx.instructions) r.names->push_back(i.name);
        r.index = tx.index;
        // db_ is already the new database here. The comparison holds because ticking the clock
        // leaves its client id alone.
        EXPECT_EQ(tx.origin, ClockOf(db_).clientId);
      }
      // Left untouched when the change fails, so a caller then keeps the value it passed in.
      if (out) *out = change;
    } catch (const util::Error& e) {
      r.failure = e.message().value_or("");
    }
    // Read after success and failure alike, from whichever database is now current. This is how a
    // refused change is seen to leave the clock where it was.
    r.clockAfter = ClockOf(db_).index();
    return r;
  }
  const std::shared_ptr<const DB>& db() const { return db_; }

 private:
  MiddlewarePtr middleware_;
  std::shared_ptr<const DB> db_;
};

// The index is the clock's value before the change and clockAfter the value after it, so the first
// transaction is written as 0, 1.
Recorded Tx(std::vector<std::string> names, int64_t index, int64_t clockAfter) {
  return Recorded{std::move(names), index, "", clockAfter, true};
}
// Accepted but without a transaction: the shared entry is there and the clock has not moved.
Recorded NoTx(int64_t clockAfter) { return Recorded{std::nullopt, -1, "", clockAfter, true}; }
// The shared entry is false because a refused change gives no meta to read.
Recorded Refused(std::string failure, int64_t clockAfter) { return Recorded{std::nullopt, -1, std::move(failure), clockAfter, false}; }

TEST(LeaderMiddleware, ChangesAndTheTransactionsTheyRecord) {
  Chain chain;
  const auto& note = NoteType::get();
  // Filled in by the case bodies as they run and captured by reference, so later cases can use the
  // entities of earlier ones.
  EID a = 0, b = 0, local = 0, schemaNote = 0;
  auto mutate = [](const ChangeScope& s, InstructionPtr i) { DBUtilFuncs::mutate(s.context(), i); };
  auto seed = [] { return util::DefaultRandom::nextLong(); };
  struct Case {
    const char* what;
    ChangeBody body;
    // Called only after the body has run, since an expectation may need ids and a database that do
    // not exist when the table is built.
    std::function<Recorded()> expected;
  };
  // The cases run in order on one chain and cannot be moved or dropped singly. The clock goes 0,
  // 0, 1, 2, 2, 3, 4 over the first seven, stays at 4 through the three refusals, and reaches 5
  // with the final retraction.
  const Case cases[] = {
      {"a local note", [&](const ChangeScope& s) { local = NewNote(s, 4, "local", "l")->eid(); }, [] { return NoTx(0); }},
      {"a note of the schema partition", [&](const ChangeScope& s) { schemaNote = NewNote(s, 0, "schema", "s")->eid(); },
       [] { return NoTx(0); }},
      {"the first shared note", [&](const ChangeScope& s) { a = NewNote(s, 2, "a", "a")->eid(); },
       [] { return Tx({"CreateEntity"}, 0, 1); }},
      {"two shared instructions form one transaction",
       [&](const ChangeScope& s) {
         // Both instructions share index 1 and move the clock once, from 1 to 2: it counts
         // transactions, not instructions. The count is gone again afterwards, which is why the
         // next case's retraction finds nothing to write.
         mutate(s, std::make_shared<const Add>(a, note.count.attr(), int64_t{5}, seed()));
         mutate(s, std::make_shared<const RetractAttribute>(a, note.count.attr(), seed()));
       },
       [] { return Tx({"Add", "RetractAttribute"}, 1, 2); }},
      {"a shared instruction that writes nothing",
       [&](const ChangeScope& s) { mutate(s, std::make_shared<const RetractAttribute>(a, note.count.attr(), seed())); },
       [] { return NoTx(2); }},
      {"shared and local writes", [&](const ChangeScope& s) {
         // Only the creation of b appears in the transaction. The writes to the local note and to
         // the schema note still happen, but leave no name in it.
         mutate(s, std::make_shared<const Add>(local, note.count.attr(), int64_t{1}, seed()));
         b = NewNote(s, 2, "b", "b")->eid();
         mutate(s, std::make_shared<const Add>(schemaNote, note.count.attr(), int64_t{1}, seed()));
       },
       [] { return Tx({"CreateEntity"}, 2, 3); }},
      {"a reference from shared to shared", [&](const ChangeScope& s) { mutate(s, std::make_shared<const Add>(a, note.link.attr(), b, seed())); },
       [] { return Tx({"Add"}, 3, 4); }},
      {"a reference from shared to local",
       [&](const ChangeScope& s) { mutate(s, std::make_shared<const Add>(b, note.link.attr(), local, seed())); },
       [&] {
         // The transaction number of the refused datom is not known here, so the datom is
         // displayed with 0. The tail ", 0, true]" is then cut off and replaced by ", ...", which
         // matches whatever number the message has.
         const std::string datom = DBUtilFuncs::displayDatom(*chain.db(), Datom{b, note.link.attr(), local, 0, true});
         return Refused("trying to add a local reference to shared partition " + datom.substr(0, datom.rfind(", 0, true]")) + ", ...",
                        4);
       }},
      {"a unique value of another entity", [&](const ChangeScope& s) { NewNote(s, 2, "again", "a"); },
       [] { return Refused("Cannot insert duplicate value a for attribute quill.kernel.DurableEntity/uid which is marked as unique", 4); }},
      {"a failing body after shared writes",
       [&](const ChangeScope& s) {
         // A shared write comes before the throw on purpose: the clock must still be 4 afterwards,
         // so neither the write nor a tick survives.
         mutate(s, std::make_shared<const Add>(a, note.count.attr(), int64_t{9}, seed()));
         throw util::IllegalStateException("body failed");
       },
       [] { return Refused("body failed", 4); }},
      {"retracting a shared entity", [&](const ChangeScope& s) { DBUtilFuncs::retractEntity(s.context(), b); },
       [] { return Tx({"Composite"}, 4, 5); }},
  };
  for (const auto& c : cases) {
    // Run comes before expected(), which reads the ids and the database that this run leaves
    // behind.
    const Recorded got = chain.Run(c.body);
    EXPECT_EQ(got, c.expected()) << c.what;
  }
}

TEST(LeaderMiddleware, OnlyInstructionsWithASharedFormAreTracked) {
  Chain chain;
  EID schemaNote = 0, shared = 0;
  chain.Run([&](const ChangeScope& s) {
    schemaNote = NewNote(s, 0, "schema", "s")->eid();
    shared = NewNote(s, 2, "shared", "x")->eid();
  });
  const Attribute count = NoteType::get().count.attr();
  // Returns the tx of the last assertion visited in the change, or nothing when there was none.
  // The seed 77 serves as a marker: the plain expansion uses the seed as the tx, so seeing 77
  // tells that the instruction was not tracked.
  auto stampOf = [&](EID eid) {
    tendrildb::Change change;
    chain.Run([&](const ChangeScope& s) { DBUtilFuncs::mutate(s.context(), std::make_shared<const Add>(eid, count, int64_t{1}, 77)); },
              &change);
    std::optional<TX> tx;
    // Each assertion overwrites the one before it. An optional is needed because the novelty may
    // have no assertion at all.
    change.novelty->forEachAssertion([&](const Datom& d) { tx = d.tx; });
    return tx;
  };
  EXPECT_EQ(stampOf(schemaNote), 77);  // data without a shared instruction: the plain expansion
  const auto tracked = stampOf(shared);
  // Has to stop the test here, as the next line reads the optional.
  ASSERT_TRUE(tracked.has_value());
  EXPECT_NE(*tracked, 77);
}

TEST(SafetyNet, RefusesOnlyNewReferencesFromSharedToLocal) {
  Chain chain;
  EID shared = 0, other = 0, local = 0;
  // Two notes in the shared partition and a tag in local partition 1 give both ends for references
  // in either direction.
  chain.Run([&](const ChangeScope& s) {
    shared = NewNote(s, 2, "s", "s")->eid();
    other = NewNote(s, 2, "o", "o")->eid();
    local = NewTag(s, 1, "l")->eid();
  });
  const Attribute link = NoteType::get().link.attr();
  // An entity's type is itself stored as a reference, so the check has to let this attribute
  // through, or no shared entity could be given a type.
  const Attribute type = tendrildb::builtin::EntityTypeAttr();
  struct Case {
    const char* what;
    Datom datom;
    bool refused;
  };
  // Both directions are covered: shared to local is refused, local to shared is accepted. The
  // first two rows differ only in the last field of the datom, as a retraction adds no reference.
  const Case cases[] = {
      {"asserting a reference to a local entity", {shared, link, local, 1, true}, true},
      {"retracting it", {shared, link, local, 1, false}, false},
      {"the entity's type, wherever it lives", {shared, type, TagType::get().eid(), 1, true}, false},
      {"a reference to another shared entity", {shared, link, other, 1, true}, false},
      {"a reference from a local entity", {local, link, shared, 1, true}, false},
      {"a value that is no reference", {shared, NoteType::get().title.attr(), "t", 1, true}, false},
  };
  // The datoms are only handed to the check and never written, so each case sees the same
  // database.
  tendrildb::ChangeFuncs::change(chain.db(), 4, false, [&](const ChangeScope& s) {
    for (const auto& c : cases) {
      std::string failure;
      try {
        // Called directly with a novelty of one datom, without the rest of the chain, so a refusal
        // can only come from this check.
        SafetyNetFuncs::preventRefsFromShared(s.context(), *NoveltyFuncs::toNovelty({c.datom}), 0);
      } catch (const util::IllegalStateException& e) {
        failure = e.message().value_or("");
      }
      // An empty string stands for an accepted datom.
      EXPECT_EQ(failure.empty(), !c.refused) << c.what;
      if (c.refused) {
        // The datom is at hand here, so the whole message is compared, unlike in the transaction
        // test, which must leave the number open.
        EXPECT_EQ(failure, "trying to add a local reference to shared partition " + DBUtilFuncs::displayDatom(s.context(), c.datom));
      }
    }
  });
}

// An instruction with a shared form of its own whose effect issues an Add, and a local effect.
struct Effectful final : InstructionRecord<Effectful> {
  EID eid;
  int64_t seed;
  // A shared flag, because expand is const and works with copies of the instruction: the effect
  // sets the same bool that the test reads. It takes no part in equality or in the record's
  // fields.
  std::shared_ptr<bool> localRan = std::make_shared<bool>(false);
  Effectful(EID e, int64_t s) : eid(e), seed(s) {}
  InstructionExpansion expand(DbContext&) const override {
    // The effect names the instruction it belongs to through a shared pointer, so expand makes a
    // copy of itself to point at.
    const auto self = std::make_shared<const Effectful>(*this);
    // An Add to partition 4, which has no shared form. The second effect is tied to it and so
    // counts as local.
    const auto local = std::make_shared<const Add>(MakeEid(4, 1), NoteType::get().count.attr(), int64_t{0}, 0);
    // Copied so that the lambda holds the id itself and does not depend on this object still being
    // alive.
    const EID target = eid;
    // One direct assertion of the count and two effects. The first belongs to an instruction with
    // a shared form and issues another shared instruction when it runs; the second only raises the
    // flag.
    return {{op::Assert{eid, NoteType::get().count.attr(), int64_t{3}}},
            {InstructionEffect{self, Fn<void(DbContext&)>([target](DbContext& k) {
               DBUtilFuncs::add(k, target, NoteType::get().title.attr(), "from the effect");
             })},
             InstructionEffect{local, Fn<void(DbContext&)>([ran = localRan](DbContext&) { *ran = true; })}}};
  }
  int64_t getSeed() const override { return seed; }
  bool operator==(const Effectful& o) const { return eid == o.eid && seed == o.seed; }
};
QUILL_RECORD(Effectful, eid, seed)

class EffectfulCoder final : public TypedInstructionCoder<Effectful, SharedRetractEntity> {
 public:
  // The name that the transaction lists for this instruction.
  std::optional<std::string> instructionName() const override { return "Effectful"; }

 protected:
  EncodeResult encodeTyped(DbContext&, const InstructionEncodingContext&, const Effectful& e) const override {
    // An existing record type is borrowed with a fixed UID, since the test looks only at the
    // instruction names. The entity's real uid is not looked up.
    return SharedInstructionData{InstructionCodingFuncs::sharedInstruction(*this, SharedRetractEntity{util::UID::fromString("e"), e.seed})};
  }
};

TEST(LeaderMiddleware, SharedEffectsRunAfterTheirInstructionAndRecordFirst) {
  // Static, so the encoder outlives the middleware that is built on it.
  static const InstructionSet set({AddCoder::Instance(), CreateEntityCoder::Instance(), std::make_shared<const EffectfulCoder>()});
  // Recording and uniqueness only, without the reference check.
  Chain chain(std::make_shared<const LeaderTransactorMiddleware>(set.encoder()) + UniquenessEnforcingMiddleware::Instance());
  EID shared = 0;
  // Takes transaction 0 and gives the note the title that the effect is to replace.
  chain.Run([&](const ChangeScope& s) { shared = NewNote(s, 2, "before", "s")->eid(); });
  const auto effectful = std::make_shared<const Effectful>(shared, 5);
  // Effectful is issued first, but the Add from its effect stands before it in the list. Both
  // belong to the one transaction with index 1.
  EXPECT_EQ(chain.Run([&](const ChangeScope& s) { DBUtilFuncs::mutate(s.context(), effectful); }), Tx({"Add", "Effectful"}, 1, 2));
  // The effect's write is really in the database: the former title "before" is replaced.
  EXPECT_EQ(chain.db()->query(query::GetOne{shared, NoteType::get().title.attr()})->x, Value("from the effect"));
  EXPECT_FALSE(*effectful->localRan);  // local effects stay in the expansion
}

TEST(LeaderMiddleware, FailingBodyLeavesTheContextAsItWas) {
  const auto& leader = RebaseKernelFuncs::daemonMiddleware();
  Chain chain;
  tendrildb::ChangeFuncs::change(chain.db(), 4, false, [&](const ChangeScope& s) {
    // The middleware puts its own layers around the context's Mut while the body runs. The pointer
    // is kept to compare it afterwards.
    const auto before = MutOf(s.context());
    // The body's exception must come through with its own type.
    EXPECT_THROW(leader->performChange(s, [](const ChangeScope&) { throw util::IllegalStateException("inner"); }),
                 util::IllegalStateException);
    // The same object is back in place. If a layer were left behind, later writes of this change
    // would still pass through it.
    EXPECT_EQ(MutOf(s.context()), before);
  });
}

TEST(RebaseEntities, ClientClocks) {
  const auto me = util::UID::fromString("me");
  const auto other = util::UID::fromString("other");
  const ClientClock fresh{util::VectorClock(), me};
  // The index is the clock's count for its own client, and a client that has not ticked counts as
  // 0.
  EXPECT_EQ(fresh.index(), 0);
  EXPECT_EQ(fresh.tick(me).index(), 1);
  // Ticking for another client changes the vector clock but not this client's index.
  EXPECT_EQ(fresh.tick(other).index(), 0);
  EXPECT_EQ(fresh.tick(other).vectorClock, util::VectorClock().tick(other));
  // fresh still gives 0-based results after the ticks above: tick returns a new clock and leaves
  // the old one unchanged.
  EXPECT_EQ(fresh.tick(me), (ClientClock{util::VectorClock().tick(me), me}));
  // Equal clocks must hash alike, even when one was ticked and the other built from a ticked
  // vector clock.
  EXPECT_EQ(records::RecordHash(fresh.tick(me)), records::RecordHash(ClientClock{util::VectorClock().tick(me), me}));
  EXPECT_EQ(records::RecordText(fresh), "ClientClock(vectorClock=VectorClock(clock={}), clientId=me)");
}

TEST(RebaseEntities, OneWorkspaceClockPerDatabase) {
  // The types are registered but no clock is made, which both changes on this database below rely
  // on.
  const auto db = tendrildb::ChangeFuncs::change(SchemaDb(), 4, false, [](const ChangeScope& s) {
                    RebaseEntitiesFuncs::registerInternalEntities(s);
                  }).dbAfter;
  tendrildb::ChangeFuncs::change(db, 4, false, [](const ChangeScope& s) {
    const auto first = WorkspaceClockEntityFuncs::initWorkspaceClock(s);
    // A second call returns the existing clock and does not add another, so calling it again does
    // no harm.
    EXPECT_EQ(WorkspaceClockEntityFuncs::initWorkspaceClock(s), first);
    EXPECT_EQ(WorkspaceClockEntityType::get().all().size(), 1u);
    EXPECT_EQ(WorkspaceClockEntityType::get().getClientClock().index(), 0);
    EXPECT_EQ(first->Text(), "WorkspaceClockEntity(eid=" + std::to_string(first->eid()) + ")");
  });
  // Every start makes a new clock with a new client id.
  const auto a = ClockOf(Chain().db());
  const auto b = ClockOf(Chain().db());
  EXPECT_NE(a.clientId, b.clientId);
  EXPECT_EQ(a.vectorClock, util::VectorClock());
  // Without a change the clock cannot tick, and without the entity there is no clock.
  EXPECT_THROW(WorkspaceClockEntityType::get().tick(a.clientId), std::exception);
  // The result of the earlier change on db was dropped, so this database still has no clock
  // entity.
  tendrildb::ChangeFuncs::change(db, 4, false, [](const ChangeScope&) {
    EXPECT_THROW(WorkspaceClockEntityType::get().getClientClock(), std::exception);
  });
}

// Records, for every change, the layers of the change's query API that the change body sees.
class Probe final : public TransactorMiddleware {
 public:
  struct Seen {
    // The Mut in place before the chain adds its layers; the inner probe stops when it gets there.
    MutPtr outer;
    std::vector<MutPtr> layers;  // from the outside in, down to the change's own Mut
    bool typesRegistered = false;
  };
  // Two probes share one list: the outer one opens an entry for each change and the inner one
  // fills it in.
  explicit Probe(std::shared_ptr<std::vector<Seen>> seen, bool outer) : seen_(std::move(seen)), outer_(outer) {}
  void initDb(const ChangeScope& s) const override {
    // Relies on the outer probe having opened an entry already, as back() needs a list that is not
    // empty. A null result means that the clock's type was not yet registered when this initDb
    // ran.
    if (!outer_) seen_->back().typesRegistered = EntitiesImplFuncs::entity(*s.context().impl(), WorkspaceClockEntityType::get().eid()) != nullptr;
  }
  void performChange(const ChangeScope& s, const ChangeBody& next) const override {
    if (outer_) {
      // Taken before next(s), so it is the context as the chain receives it.
      seen_->push_back(Seen{MutOf(s.context()), {}});
    } else {
      MutPtr m = MutOf(s.context());
      auto& layers = seen_->back().layers;
      // Unwraps one layer at a time until it meets the outer Mut. The limit of 5 lies above the
      // three layers expected, so a longer chain still shows up as a wrong size without being
      // followed to its end.
      while (m != seen_->back().outer && layers.size() < 5) {
        layers.push_back(m);
        const auto* wrapper = dynamic_cast<const MutWrapper*>(m.get());
        // A Mut that wraps nothing ends the walk, but has already been added to the list.
        if (wrapper == nullptr) break;
        m = wrapper->wrapped();
      }
    }
    // Both probes must pass the change on, or the body would never run.
    next(s);
  }

 private:
  std::shared_ptr<std::vector<Seen>> seen_;
  bool outer_;
};

TEST(DaemonKernel, ChainOrderOnEveryChangeTheFirstIncluded) {
  auto seen = std::make_shared<std::vector<Probe::Seen>>();
  TransactorOptions options;
  options.initialMixins = {&Durable()};
  // The left operand of + is the outer one, so one probe sees the context before the daemon's
  // layers and the other sees it after them.
  options.middleware = std::make_shared<const Probe>(seen, true) + RebaseKernelFuncs::daemonMiddleware() +
                       std::make_shared<const Probe>(seen, false);
  quill::kernel::testing::InKernel(
      [](Scope, TransactorPtr) -> Task<void> {
        // A change of its own before the next one, so the layers are checked on several changes
        // and not only on the first.
        co_await ChangeFuncs::change([](const ChangeScope& s) { RegisterSchema(s); });
        co_await ChangeFuncs::change([](const ChangeScope& s) { WorkspaceClockEntityFuncs::initWorkspaceClock(s); });
      },
      options);
  // Two changes come from the test, so a third entry shows that the kernel's own first change went
  // through the chain as well.
  ASSERT_GE(seen->size(), 3u);
  EXPECT_TRUE(seen->front().typesRegistered);  // the leader's initDb ran first, inside the first change
  for (size_t i = 0; i < seen->size(); ++i) {
    const auto& s = (*seen)[i];
    // Stops the test on a wrong count, because the lines below index the layers.
    ASSERT_EQ(s.layers.size(), 3u) << "change " << i;
    const MutPtr& m = s.outer;
    // The expected layer is built by the same factory and compared by dynamic type, so the test
    // does not need the wrapper classes' names. Index 0 is the outermost layer, uniqueness; the
    // novelty check comes next, and recording lies closest to the original Mut.
    EXPECT_EQ(typeid(*s.layers[0]), typeid(*MutableDbFuncs::enforcingUniquenessConstraints(m, AllParts()))) << "change " << i;
    EXPECT_EQ(typeid(*s.layers[1]), typeid(*MutableDbFuncs::processingNovelty(m, SafetyNetFuncs::preventRefsFromShared)))
        << "change " << i;
    EXPECT_EQ(typeid(*s.layers[2]),
              typeid(*InstructionsRecordingFuncs::instructionsRecording(m, {&DefaultInstructionSet().encoder(), Durable().Id.attr()}, {})))
        << "change " << i;
  }
}

TEST(DaemonKernel, StartsWithAWorkspaceClockAndStampsSharedChanges) {
  quill::kernel::testing::InstallLogger();
  TransactorOptions options;
  options.initialMixins = {&Durable()};
  runtime::RunBlocking(
      [&]() -> Task<void> {
        // Nothing in the body calls initWorkspaceClock, so the clock read first inside it must
        // come from the kernel's start.
        auto run = RebaseKernelFuncs::withDaemonTransactor(options, [](Scope, TransactorPtr kernel) -> Task<void> {
          const ClientClock before =
              co_await ChangeFuncs::change([](const ChangeScope&) { return WorkspaceClockEntityType::get().getClientClock(); });
          EXPECT_EQ(before.index(), 0);
          // The schema has to be in the database before a note can be made. This change does not
          // tick the clock: the note's transaction still gets index 0.
          co_await ChangeFuncs::change([](const ChangeScope& s) { RegisterSchema(s); });
          // Called on the kernel to get the whole change back, whose meta holds the transaction.
          const tendrildb::Change change = co_await kernel->changeSuspend([](const ChangeScope& s) { NewNote(s, 2, "shared", "n"); });
          const auto result = change.meta.get(TransactionResultKey());
          EXPECT_TRUE(result.has_value());
          // A plain if takes the place of ASSERT_TRUE, which returns with a bare return and so
          // cannot be used in a coroutine.
          if (result) {
            const Transaction& tx = std::get<TransactionApplied>(*result).tx;
            EXPECT_EQ(tx.origin, before.clientId);
            EXPECT_EQ(tx.index, 0);
            EXPECT_EQ(tx.instructions.size(), 1u);
          }
          const ClientClock after =
              co_await ChangeFuncs::change([](const ChangeScope&) { return WorkspaceClockEntityType::get().getClientClock(); });
          // One shared change has moved the clock by one, from 0 to 1, and the client id has
          // stayed the same.
          EXPECT_EQ(after.index(), 1);
          EXPECT_EQ(after.clientId, before.clientId);
          // Another holder of a unique value is refused by the chain's uniqueness middleware.
          bool refused = false;
          try {
            // The twin is in local partition 4 while the uid "n" belongs to a shared note, so the
            // uniqueness check has to look across partitions.
            co_await ChangeFuncs::change([](const ChangeScope& s) { NewNote(s, 4, "twin", "n"); });
          } catch (const TxValidationException&) {
            refused = true;
          }
          EXPECT_TRUE(refused);
        });
        // The task is awaited here, within the lifetime of the options it was given, and its
        // failures come out at this point.
        co_await std::move(run);
      },
      runtime::Context(runtime::dispatchers::Default()));
}

}  // namespace
}  // namespace quill::kernel::rebase
