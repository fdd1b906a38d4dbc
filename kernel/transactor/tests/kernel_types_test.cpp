// The kernel's entity types, timestamps read from other snapshots, the retraction relation, the
// request record, and useEntity.

#include "kernel/transactor/tests/test_support.h"

#include "kernel/tendrildb/db_util.h"

#include <gtest/gtest.h>

namespace {

using namespace quill::kernel;
using namespace quill::kernel::testing;
using quill::runtime::Scope;
using quill::runtime::Task;
using tendrildb::ChangeScope;

// Pins the idents and texts, then checks that reading another snapshot's timestamp leaves the
// thread's own binding alone.
TEST(KernelTypes, IdentsTextsAndTimestampOfAnotherSnapshot) {
  EXPECT_EQ(DbTimestampType::get().ident(), "quill.kernel.DbTimestamp");
  EXPECT_EQ(DbTimestampType::get().timestamp.ident(), "quill.kernel.DbTimestamp/timestamp");
  EXPECT_EQ(RetractionRelationType::get().parent.ident(), "quill.kernel.RetractionRelation/parent");
  EXPECT_EQ(DbTimestamp(5).Text(), "DbTimestamp(eid=5)");
  EXPECT_EQ(RetractionRelation(6).Text(), "RetractionRelation(eid=6)");
  InKernel([&](Scope, TransactorPtr t) -> Task<void> {
    // Taken before the change, so it stays at timestamp 0 while the thread moves on to 1.
    const DbPtr initial = t->dbSource()->latest();
    co_await ChangeFuncs::change([](const ChangeScope& s) { NewItem(s, "x"); });
    const auto mine = tendrildb::DbContext::threadBound();
    EXPECT_EQ(TimestampFuncs::timestamp(initial), 0);
    // The same context object must still be bound after `timestamp` has read a different database.
    EXPECT_EQ(tendrildb::DbContext::threadBound(), mine);
    // A database without the timestamp entity: the read fails and the thread's context comes back.
    EXPECT_ANY_THROW(TimestampFuncs::timestamp(tendrildb::DB::EMPTY()));
    EXPECT_EQ(tendrildb::DbContext::threadBound(), mine);
    EXPECT_EQ(TimestampFuncs::currentTimestamp(), 1);
  });
}

// A mixin with a single optional string attribute. Its ident joins the mixin's name and the
// attribute's, which gives the "test.Tagged/tag" looked up below.
class Tagged final : public tendrildb::Mixin {
 public:
  Tagged() : Mixin("test.Tagged", "test") {}
  const tendrildb::OptionalAttr<std::string>& tag = optionalValue<std::string>("tag", quill::util::serialization::StringSerializer());
};

TEST(KernelTypes, TheInitialDatabaseHoldsTheTimestampTheRelationAndTheGivenMixins) {
  // Static because the options hold only its address; the mixin has to stay alive for as long as
  // something may still follow that pointer.
  static const Tagged tagged;
  TransactorOptions options = Options();
  options.initialMixins = {&tagged};
  InKernel(
      [&](Scope, TransactorPtr t) -> Task<void> {
        const DbPtr initial = t->dbSource()->latest();
        // No change was submitted before this snapshot, so each of these attributes has to be
        // there from the kernel's start.
        for (const char* ident : {"quill.kernel.DbTimestamp/timestamp", "quill.kernel.RetractionRelation/parent",
                                  "quill.kernel.RetractionRelation/child", "test.Tagged/tag", "test.Item/name"}) {
          EXPECT_TRUE(tendrildb::DBUtilFuncs::attributeByIdent(*initial, ident).has_value()) << ident;
        }
        EXPECT_EQ(tendrildb::PartitionOf(DbTimestampType::get().single()->eid()), 1);
        co_return;
      },
      options);
}

// Deleting one entity has to take two more with it, through the relation that links parent and
// child.
TEST(KernelTypes, RetractingTheParentRetractsRelationAndChild) {
  InKernel([&](Scope, TransactorPtr) -> Task<void> {
    // Declared outside the change bodies because the second change and the checks need the
    // entities the first one made.
    tendrildb::EntityPtr parent, child, relation;
    co_await ChangeFuncs::change([&](const ChangeScope& s) {
      parent = NewItem(s, "parent");
      child = NewItem(s, "child");
      const auto& type = RetractionRelationType::get();
      relation = type.new_(s, [&](tendrildb::EntityBuilder::Target& b) {
        b.set(type.parent, parent);
        // The child is wrapped in an optional explicitly, unlike the parent, to match the value
        // type this attribute is set with.
        b.set(type.child, std::optional<std::shared_ptr<const tendrildb::Entity>>(child));
      });
    });
    // Names only the parent; that the relation and the child are gone afterwards is the effect
    // under test.
    co_await ChangeFuncs::change([&](const ChangeScope& s) { s.delete_(*parent); });
    const auto db = ChangeFuncs::db();
    EXPECT_FALSE(tendrildb::EntityFuncs::entityExists(*db, relation->eid()));
    EXPECT_FALSE(tendrildb::EntityFuncs::entityExists(*db, child->eid()));
  });
}

// `a` and `b` share the body, both deferreds and the span, so they are equal. `c` differs in its
// rendezvous alone, which is enough to make it unequal.
TEST(ChangeTaskRecord, EqualityByIdentityAndText) {
  auto f = std::make_shared<const tendrildb::ChangeBody>([](const ChangeScope&) {});
  quill::runtime::CompletableDeferred<void> r1, r2;
  quill::runtime::CompletableDeferred<tendrildb::Change> d;
  const ChangeTask a{f, r1, d, quill::tracing::Span::Noop()}, b{f, r1, d, quill::tracing::Span::Noop()},
      c{f, r2, d, quill::tracing::Span::Noop()};
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
  EXPECT_FALSE(a == c);
  const std::string text = a.Text();
  // Only the fixed pieces are listed, since the text between them stands for objects whose
  // rendering the test does not pin.
  const std::string parts[] = {"ChangeTask(f=", ", rendezvous=", ", resultDeferred=", ", causeSpan=" + quill::tracing::Span::Noop()->Text() + ")"};
  size_t at = 0;
  for (const auto& p : parts) {
    // Searching from the end of the previous piece also checks their order, not just their
    // presence.
    const size_t found = text.find(p, at);
    ASSERT_NE(found, std::string::npos) << text;
    at = found + p.size();
  }
  // The last piece must end the text exactly, so nothing may follow the closing parenthesis.
  EXPECT_EQ(at, text.size());
}

// Runs the same body with three endings, each in a new kernel so that the timestamps can be
// compared.
TEST(UseEntity, RetractsTheEntityHoweverTheBodyEnds) {
  enum Ending { kReturns, kThrows, kRetractsItself };
  for (const Ending ending : {kReturns, kThrows, kRetractsItself}) {
    InKernel([&](Scope, TransactorPtr) -> Task<void> {
      const auto entity = co_await ChangeFuncs::change([](const ChangeScope& s) { return NewItem(s, "worker"); });
      std::exception_ptr failure;
      int result = 0;
      try {
        auto body = [&](Scope, tendrildb::EntityPtr e) -> Task<int> {
          // Thrown before any result exists, so `result` keeps its initial 0 in this case.
          if (ending == kThrows) throw quill::util::IllegalStateException("work failed");
          if (ending == kRetractsItself) co_await ChangeFuncs::change([&](const ChangeScope& s) { s.delete_(*e); });
          co_return 3;
        };
        result = co_await EntitiesFuncs::useEntity(entity, body);
      } catch (...) {
        failure = std::current_exception();
      }
      EXPECT_EQ(result, ending == kThrows ? 0 : 3);
      EXPECT_EQ(failure != nullptr, ending == kThrows);
      EXPECT_FALSE(tendrildb::EntityFuncs::entityExists(*ChangeFuncs::db(), entity->eid()));
      // Creating the entity is change 1 and the retraction by useEntity is change 2. When the body
      // deletes the entity itself, that is change 2, and useEntity still submits its own as change
      // 3, which must cope with an entity already gone.
      EXPECT_EQ(TimestampFuncs::currentTimestamp(), ending == kRetractsItself ? 3 : 2);
    });
  }
}

}  // namespace
