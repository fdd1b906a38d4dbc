// The coders of the default instruction set over a database with entities in the schema, shared and
// local partitions: which instructions are local, shared without a record, or shared with their
// record, and the failures of entities and values that have no shared name.

#include "kernel/rebase/instruction_coding.h"
#include "kernel/tendrildb/create_entities.h"
#include "kernel/rebase/tests/rebase_schema.h"
#include "kernel/tendrildb/db_util.h"

#include <gtest/gtest.h>

namespace quill::kernel::rebase {
namespace {

using namespace testing;

// An instruction class that no coder knows.
struct Unknown final : InstructionRecord<Unknown> {
  // An empty expansion: the instruction has no operations and no effects, so it matters here only
  // by its class.
  InstructionExpansion expand(DbContext&) const override { return {}; }
  int64_t getSeed() const override { return 0; }
  // There are no fields, so two of these are equal whenever both exist.
  bool operator==(const Unknown&) const { return true; }
};
QUILL_RECORD(Unknown)

struct World {
  // The digit in each name is the partition the entity is created in: 2 is the shared one, 0 the
  // schema one, 1 and 4 are local. The notes are created with uids n0 to n2, the tags without one,
  // which is what the failure cases need.
  std::shared_ptr<const DB> db;
  EID note0, note1, note2, tag2, tag4;
};

// Built once, on first use, and then shared by the tests. The entity ids are only meaningful
// together with this db, so both are kept in one struct.
const World& TheWorld() {
  static const World world = [] {
    World w;
    w.db = tendrildb::ChangeFuncs::change(SchemaDb(), 4, false, [&](const ChangeScope& s) {
             w.note0 = NewNote(s, 0, "zero", "n0")->eid();
             w.note1 = NewNote(s, 1, "one", "n1")->eid();
             w.note2 = NewNote(s, 2, "two", "n2")->eid();
             w.tag2 = NewTag(s, 2, "shared tag")->eid();
             w.tag4 = NewTag(s, 4, "local tag")->eid();
           }).dbAfter;
    return w;
  }();
  return world;
}

// "none", "empty", the shared instruction as JSON, or "failure: <message>".
std::string Outcome(const InstructionPtr& instruction) {
  // The encoder needs a live context, so each call opens a change on the same world. The change's
  // result is dropped, so no case can influence the next one.
  std::string out;
  tendrildb::ChangeFuncs::change(TheWorld().db, 4, false, [&](const ChangeScope& s) {
    const auto& encoder = DefaultInstructionSet().encoder();
    // The context carries the encoder itself along with the uid attribute, so a coder receives
    // both with the instruction.
    const InstructionEncodingContext context{&encoder, Durable().Id.attr()};
    try {
      const auto data = encoder.encode(s.context(), context, instruction);
      // Null data means the instruction is local. Data without an instruction means it is on the
      // shared side but has no record. Otherwise the record is dumped, and as the dump is compared
      // as text, the order of the JSON keys counts too.
      out = !data ? "none" : !data->sharedInstruction ? "empty" : RebaseJson<SharedInstruction>::write(*data->sharedInstruction).dump();
    } catch (const util::Error& e) {
      // Caught inside the change body, so the change still ends normally and the message becomes
      // the outcome. An exception that is no util::Error passes through and fails the test.
      out = "failure: " + e.message().value_or("");
    }
  });
  return out;
}

// Entity ids are given out when the world is built, so expected messages take the entity's text
// from the same database instead of spelling it out.
std::string Display(EID eid) { return DBUtilFuncs::displayEntity(*TheWorld().db, eid); }

TEST(InstructionCoding, OutcomesByInstructionAndPartition) {
  const auto& w = TheWorld();
  const auto& note = NoteType::get();
  const Attribute uid = Durable().Id.attr();
  const Attribute title = note.title.attr();
  const Attribute link = note.link.attr();
  const Attribute count = note.count.attr();
  // The default seed 11 comes back as "seed":11 in the records, which shows that the local seed is
  // carried over unchanged.
  auto add = [](EID e, Attribute a, Value v, int64_t seed = 11) { return std::make_shared<const Add>(e, a, std::move(v), seed); };
  auto composite = [](std::vector<InstructionPtr> members, int64_t seed) {
    return std::make_shared<const AtomicComposite>(std::move(members), seed);
  };
  // The one seed 9 is expected twice in the output: on the composite and on each member made from
  // the list.
  auto addAll = [](std::vector<tendrildb::EAV> values) { return std::make_shared<const AddAll>(std::move(values), 9); };
  auto createAll = [](std::vector<tendrildb::NewEntity> entities) {
    return std::make_shared<const tendrildb::CreateEntities>(std::move(entities), 9);
  };
  // An id in the shared partition that no entity of the world has, as a creation needs. MakeEid(4,
  // 1000) in the cases below is its local counterpart.
  const EID fresh = MakeEid(2, 1000);
  struct Case {
    const char* what;
    InstructionPtr instruction;
    // The exact text that Outcome must return, so a change to a message or to the JSON layout
    // shows up here.
    std::string outcome;
  };
  // The partition alone does not decide the outcome. An add to note0 is "empty", yet retracting
  // note0 gives a record. For tag2, which has no uid, retracting an attribute fails while
  // retracting the entity is "empty". In composites a "none" member leaves no trace, but an
  // "empty" member still makes the composite shared: one add to note0 gives an empty instruction
  // list with seed 6. When a creation names the uid twice, the first value, u1, becomes the entity
  // id and neither pair stays among the attributes.
  const Case cases[] = {
      {"add in a local partition", add(w.note1, title, "x"), "none"},
      {"add in the schema partition, even with a uid", add(w.note0, title, "x"), "empty"},
      {"add to a shared entity", add(w.note2, title, "x"),
       R"({"name":"Add","instruction":{"entityId":"n2","attribute":"test.Note/title","schema":64,)"
       R"("value":{"type":"scalar","json":"x"},"seed":11}})"},
      {"add of a reference to a shared entity", add(w.note2, link, w.note0),
       R"({"name":"Add","instruction":{"entityId":"n2","attribute":"test.Note/link","schema":2,)"
       R"("value":{"type":"ref","entityId":"n0"},"seed":11}})"},
      {"add of a reference to an entity type", add(w.note2, link, note.eid()),
       R"({"name":"Add","instruction":{"entityId":"n2","attribute":"test.Note/link","schema":2,)"
       R"("value":{"type":"type","ident":"test.Note"},"seed":11}})"},
      {"add of a reference to an entity without uid", add(w.note2, link, w.tag4),
       "failure: " + Display(w.tag4) + " has no uid while serializing test.Note/link"},
      {"add to a shared entity without uid", add(w.tag2, TagType::get().label.attr(), "x"),
       "failure: " + Display(w.tag2) + " is in shared partition but has no UID"},
      {"retract attribute of a shared entity", std::make_shared<const RetractAttribute>(w.note2, count, -5),
       R"({"name":"RetractAttribute","instruction":{"entityId":"n2","attribute":"test.Note/count","seed":-5}})"},
      {"retract attribute of a shared entity without uid", std::make_shared<const RetractAttribute>(w.tag2, count, 1),
       "failure: " + Display(w.tag2) + " is in shared partition but has no UID"},
      {"retract attribute in a local partition", std::make_shared<const RetractAttribute>(w.tag4, count, 1), "none"},
      {"retract a shared entity", std::make_shared<const RetractEntityInPartition>(w.note2, 3),
       R"({"name":"RetractEntity","instruction":{"entityId":"n2","seed":3}})"},
      {"retract an entity of the schema partition", std::make_shared<const RetractEntityInPartition>(w.note0, 3),
       R"({"name":"RetractEntity","instruction":{"entityId":"n0","seed":3}})"},
      {"retract a shared entity without uid", std::make_shared<const RetractEntityInPartition>(w.tag2, 3), "empty"},
      {"retract a local entity", std::make_shared<const RetractEntityInPartition>(w.note1, 3), "none"},
      {"create with the uid given twice",
       std::make_shared<const CreateEntity>(fresh, note.eid(),
                                            std::vector<tendrildb::AttrValue>{{uid, "u1"}, {title, "t"}, {uid, "u2"}}, 8),
       R"({"name":"CreateEntity","instruction":{"entityId":"u1","entityTypeIdent":"test.Note","attributes":[)"
       R"({"attr":"test.Note/title","schema":64,"value":{"type":"scalar","json":"t"}}],"seed":8}})"},
      {"create with only the uid",
       std::make_shared<const CreateEntity>(fresh, note.eid(), std::vector<tendrildb::AttrValue>{{uid, "u1"}}, 8),
       R"({"name":"CreateEntity","instruction":{"entityId":"u1","entityTypeIdent":"test.Note","attributes":[],"seed":8}})"},
      {"create in the shared partition without uid",
       std::make_shared<const CreateEntity>(fresh, note.eid(), std::vector<tendrildb::AttrValue>{{title, "t"}}, 8), "empty"},
      {"create with a uid that is no text",
       std::make_shared<const CreateEntity>(fresh, note.eid(), std::vector<tendrildb::AttrValue>{{uid, int32_t{4}}}, 8),
       "failure: 4 cannot be cast to quill.util.UID"},
      {"create in a local partition",
       std::make_shared<const CreateEntity>(MakeEid(4, 1000), note.eid(), std::vector<tendrildb::AttrValue>{{uid, "u1"}}, 8),
       "none"},
      {"composite without members", composite({}, 1), "none"},
      {"composite of local members", composite({add(w.note1, title, "x"), add(w.tag4, title, "y")}, 1), "none"},
      {"composite of a member without record", composite({add(w.note0, title, "x")}, 6),
       R"({"name":"Composite","instruction":{"instructions":[],"seed":6}})"},
      {"nested composites", composite({add(w.note1, title, "x"), composite({std::make_shared<const RetractEntityInPartition>(w.note2, 3)}, 2)}, 1),
       R"({"name":"Composite","instruction":{"instructions":[{"name":"Composite","instruction":{"instructions":[)"
       R"({"name":"RetractEntity","instruction":{"entityId":"n2","seed":3}}],"seed":2}}],"seed":1}})"},
      {"add all in a local partition", addAll({{w.note1, title, "x"}, {w.tag4, title, "y"}}), "none"},
      {"add all: the shared values as a composite of adds", addAll({{w.note1, title, "x"}, {w.note2, link, w.note0}}),
       R"({"name":"Composite","instruction":{"instructions":[{"name":"Add","instruction":{"entityId":"n2",)"
       R"("attribute":"test.Note/link","schema":2,"value":{"type":"ref","entityId":"n0"},"seed":9}}],"seed":9}})"},
      {"create entities: the shared ones as a composite of creations",
       createAll({{fresh, note.eid(), {{uid, "u1"}}}, {MakeEid(4, 1000), note.eid(), {{uid, "u2"}}}}),
       R"({"name":"Composite","instruction":{"instructions":[{"name":"CreateEntity","instruction":{"entityId":"u1",)"
       R"("entityTypeIdent":"test.Note","attributes":[],"seed":9}}],"seed":9}})"},
      {"create entities in a local partition", createAll({{MakeEid(4, 1000), note.eid(), {{uid, "u1"}}}}), "none"},
      {"map attribute", std::make_shared<const MapAttribute>(title, Fn<Value(const Value&)>([](const Value& v) { return v; })),
       "empty"},
      {"reify entities", std::make_shared<const ReifyEntities>(note.eid(), 1), "empty"},
      {"a class without coder", std::make_shared<const Unknown>(), "none"},
      {"no instruction", nullptr, "failure: instruction"},
  };
  // A mismatch does not stop the loop, so one run reports each case that differs, labelled by its
  // description.
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.instruction), c.outcome) << c.what;
}

TEST(InstructionCoding, CodersRefuseOtherClasses) {
  tendrildb::ChangeFuncs::change(TheWorld().db, 4, false, [&](const ChangeScope& s) {
    const InstructionEncodingContext context{&DefaultInstructionSet().encoder(), Durable().Id.attr()};
    // A valid shared instruction, but of a class other than the one AddCoder handles.
    const auto retract = std::make_shared<const RetractEntityInPartition>(TheWorld().note2, 1);
    // The coder is called directly, without the encoder's choice by class. A coder given the wrong
    // class must throw, whereas the encoder answers "none" for a class it has no coder for.
    EXPECT_THROW(AddCoder::Instance()->encode(s.context(), context, retract), util::TypeErrorException);
  });
}

TEST(InstructionCoding, SetsIndexTheirCodersOnce) {
  const auto& set = DefaultInstructionSet();
  EXPECT_EQ(set.coders().size(), 12u);
  // Of the 12 coders 7 have a name. The other 5 are found by instruction class only, since they
  // never produce a named record.
  EXPECT_EQ(set.byName().size(), 7u);
  EXPECT_EQ(set.byInstruction().size(), 12u);
  // The key is the shared name, not the C++ class: the instruction behind it is
  // RetractEntityInPartition.
  EXPECT_EQ(set.byName().at("RetractEntity"), RetractEntityCoder::Instance());
  // Both calls must give the same object, because contexts compare their encoder by address.
  EXPECT_EQ(&DefaultInstructionSet(), &set);

  // Returns the constructor's message, or "no failure" when the set is built, so that a missing
  // refusal shows as a readable mismatch.
  auto failure = [](std::vector<CoderPtr> coders) {
    try {
      InstructionSet set(std::move(coders));
    } catch (const util::IllegalArgumentException& e) {
      return e.message().value_or("");
    }
    return std::string("no failure");
  };
  // The repeated coder clashes by name and by class; the name is the one reported.
  EXPECT_EQ(failure({AddCoder::Instance(), AddCoder::Instance()}), "key Add is not unique");
  // These coders have no name, so the clash is found by class and the message names the class
  // instead.
  EXPECT_EQ(failure({LocalInstructionCoder::of<MapAttribute>(), LocalInstructionCoder::of<MapAttribute>()}),
            "key class tendrildb::MapAttribute is not unique");
}

TEST(InstructionCoding, EncodingContextComparesItsEncoderByIdentity) {
  // A second set with its own encoder. Only the encoder differs between a and b below, since both
  // use the same uid attribute.
  const InstructionSet other({AddCoder::Instance()});
  const InstructionEncodingContext a{&DefaultInstructionSet().encoder(), Durable().Id.attr()};
  const InstructionEncodingContext b{&other.encoder(), Durable().Id.attr()};
  // A separately built context with the same encoder address is equal. The extra parentheses keep
  // the macro from splitting the braced initializer at its comma.
  EXPECT_EQ(a, (InstructionEncodingContext{&DefaultInstructionSet().encoder(), Durable().Id.attr()}));
  EXPECT_NE(a, b);
  // Searching backwards from position 0 tests for a prefix. Only the start is compared, so the
  // test does not depend on how the encoder itself is printed.
  EXPECT_EQ(records::ValueText(a).rfind("InstructionEncodingContext(encoder=", 0), 0u);
}

}  // namespace
}  // namespace quill::kernel::rebase
