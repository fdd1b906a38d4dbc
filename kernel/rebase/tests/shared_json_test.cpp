// The JSON forms of the shared records, the envelope, shared queries and transactions: golden texts
// in field order, reading back in any member order, and the missing-field and value failures.

#include "kernel/rebase/instruction_coding.h"
#include "kernel/rebase/leader_middleware.h"
#include "kernel/rebase/rebase_json.h"
#include "kernel/rebase/shared_instruction.h"
#include "kernel/rebase/shared_query.h"
#include "kernel/rebase/shared_records.h"

#include <gtest/gtest.h>

#include <limits>

namespace quill::kernel::rebase {
namespace {

using util::UID;

UID Uid(const char* text) { return UID::fromString(text); }
// Makes a JSON string whatever the characters are: Text("1") is the string "1", not the number 1.
Scalar Text(const char* text) { return Scalar(nlohmann::json(text)); }

// dump() without an indent gives compact text, and the members keep the order in which they were
// written, so the golden texts pin both spacing and field order.
template <class T>
std::string Written(const T& value) {
  return RebaseJson<T>::write(value).dump();
}
template <class T>
T Read(const std::string& text) {
  return RebaseJson<T>::read(OrderedJson::parse(text));
}
// Turns a failed read into its message so that cases can compare it as text. An error without a
// message gives an empty text, a read that succeeds gives "no failure", and an exception outside
// util::Error passes through and fails the test.
template <class T>
std::string ReadFailure(const std::string& text) {
  try {
    Read<T>(text);
  } catch (const util::Error& e) {
    return e.message().value_or("");
  }
  return "no failure";
}

// Every record: its golden text, and the same record (equal, same hash) read back from it.
template <class T>
void ExpectGolden(const T& record, const std::string& golden) {
  EXPECT_EQ(Written(record), golden);
  // Reads the golden text, not what Written produced, so a mistake made alike in writer and reader
  // still shows.
  const T back = Read<T>(golden);
  EXPECT_EQ(back, record) << golden;
  EXPECT_EQ(records::RecordHash(back), records::RecordHash(record)) << golden;
}

TEST(SharedRecordsJson, MembersInFieldOrder) {
  // The golden texts below cover three forms of a durable value, told apart by "type": a scalar
  // carries "json", a reference "entityId" and an entity type "ident".
  const DurableDbValue ref = EntityRef{Uid("other")};
  ExpectGolden(SharedAdd{Uid("n1"), "test.Note/title", 64, Text("hi"), 7},
               R"({"entityId":"n1","attribute":"test.Note/title","schema":64,"value":{"type":"scalar","json":"hi"},"seed":7})");
  ExpectGolden(SharedRemove{Uid("n1"), "test.Note/link", ref, -3},
               R"({"entityId":"n1","attribute":"test.Note/link","value":{"type":"ref","entityId":"other"},"seed":-3})");
  // A zero seed is written out like any other. Reading refuses a missing seed in the cases further
  // down, so a writer that dropped zeros would produce text that cannot be read back.
  ExpectGolden(SharedRetractAttribute{Uid("n1"), "test.Note/count", 0},
               R"({"entityId":"n1","attribute":"test.Note/count","seed":0})");
  ExpectGolden(SharedRetractEntity{Uid("n1"), 9}, R"({"entityId":"n1","seed":9})");
  // An empty attribute list stays in the text as [], in its usual place between the type ident and
  // the seed.
  ExpectGolden(SharedCreateEntity{Uid("n1"), "test.Note", {}, 5},
               R"({"entityId":"n1","entityTypeIdent":"test.Note","attributes":[],"seed":5})");
  ExpectGolden(SharedCreateEntity{Uid("n1"),
                                  "test.Note",
                                  {AttrValue{"test.Note/title", 64, Text("a")},
                                   AttrValue{"tendril.Entity/type", 66, EntityTypeRef{"test.Note"}}},
                                  5},
               R"({"entityId":"n1","entityTypeIdent":"test.Note","attributes":[)"
               R"({"attr":"test.Note/title","schema":64,"value":{"type":"scalar","json":"a"}},)"
               R"({"attr":"tendril.Entity/type","schema":66,"value":{"type":"type","ident":"test.Note"}}],"seed":5})");
  // The query inside the record keeps its own "type" member, which tells the reader which variant
  // to build.
  ExpectGolden(SharedValidate{shared_query::GetOne{Uid("n1"), "test.Note/title"}, 1},
               R"({"q":{"type":"quill.kernel.rebase.SharedQuery.GetOne","uid":"n1","attribute":"test.Note/title"},"seed":1})");
}

TEST(SharedRecordsJson, ReadsMembersInAnyOrderAndSkipsUnknownOnes) {
  // The text below shuffles members at both levels, with "json" ahead of "type" inside the value.
  // The reader therefore has to find members by name and cannot count on the type coming first.
  // The unknown "extra" is passed over without an error.
  const SharedAdd written{Uid("n1"), "a/b", 8, Text("x"), 42};
  EXPECT_EQ(Read<SharedAdd>(R"({"seed":42,"value":{"json":"x","type":"scalar"},"extra":[1],"schema":8,"attribute":"a/b","entityId":"n1"})"),
            written);
}

TEST(SharedRecordsJson, SeedsKeepEveryDigit) {
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold; a trip through
  // one would give 9007199254740992. The two limits check the ends of the signed 64-bit range.
  for (const int64_t seed : {int64_t{-1}, int64_t{0}, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                             int64_t{9007199254740993}}) {
    const SharedRetractEntity record{Uid("e"), seed};
    const std::string text = Written(record);
    EXPECT_EQ(text, R"({"entityId":"e","seed":)" + std::to_string(seed) + "}");
    EXPECT_EQ(Read<SharedRetractEntity>(text), record);
  }
}

TEST(SharedRecordsJson, RefusesMissingFieldsAndBadValues) {
  const char* add = "quill.kernel.rebase.SharedAdd";
  struct Case {
    std::string text;
    std::string failure;
  };
  // One missing field and several have different wordings, and several are reported together in
  // field order. 4294967296 is 2^32, so cutting it to 32 bits would quietly give 0; it has to be
  // refused instead. An object where a string belongs is quoted in the message.
  const Case cases[] = {
      {R"({"entityId":"n","attribute":"a","value":{"type":"scalar","json":1},"seed":1})",
       std::string("Field 'schema' is required for type with serial name '") + add + "', but it was missing"},
      {R"({"entityId":"n","attribute":"a","value":{"type":"scalar","json":1}})",
       std::string("Fields [schema, seed] are required for type with serial name '") + add + "', but they were missing"},
      {R"({"entityId":"n","attribute":"a","schema":4294967296,"value":{"type":"scalar","json":1},"seed":1})",
       "Expected a 32-bit integer, got 4294967296"},
      {R"({"entityId":"n","attribute":{},"schema":1,"value":{"type":"scalar","json":1},"seed":1})", "Expected a string, got {}"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadFailure<SharedAdd>(c.text), c.failure) << c.text;

  // A UID out of format and a durable value of no known variant fail through their own readers.
  for (const std::string& bad : {std::string(37, 'a'), std::string("a b"), std::string()}) {
    EXPECT_ANY_THROW(Read<SharedRetractEntity>(R"({"entityId":")" + bad + R"(","seed":1})")) << bad;
  }
  EXPECT_ANY_THROW(Read<SharedAdd>(R"({"entityId":"n","attribute":"a","schema":1,"value":{"type":"nope"},"seed":1})"));
}

// In the hash case at the end, the seed has 1 in its upper half and 3 in its lower half. Their
// exclusive or is 2, which is added to 31 times the hash of the uid's text.
TEST(SharedRecordsJson, EqualityTextAndHash) {
  const SharedAdd add{Uid("n"), "a", 1, Text("v"), 2};
  // The schema number counts in equality even when entity, attribute, value and seed agree.
  EXPECT_NE(add, (SharedAdd{Uid("n"), "a", 9, Text("v"), 2}));
  const AttrValue first{"a", 1, Text("1")};
  const AttrValue second{"b", 1, Text("2")};
  // Attributes are a list, not a set: the same two in another order make a different record.
  EXPECT_NE((SharedCreateEntity{Uid("n"), "t", {first, second}, 1}), (SharedCreateEntity{Uid("n"), "t", {second, first}, 1}));
  // A string scalar is printed as JSON, quotes included, while attr is printed bare.
  EXPECT_EQ(records::RecordText(first), "AttrValue(attr=a, schema=1, value=Scalar(lazyJson=\"1\"))");
  EXPECT_EQ(records::RecordText(SharedRetractEntity{Uid("n"), 3}), "SharedRetractEntity(entityId=n, seed=3)");
  // Hash: the fields folded with 31, the seed as the exclusive or of its halves.
  EXPECT_EQ(records::RecordHash(SharedRetractEntity{Uid("n"), (int64_t{1} << 32) | 3}), 31 * records::TextHash("n") + 2);
}

TEST(SharedQueryJson, EveryVariantStartsWithItsSerialName) {
  const DurableDbValue v = Text("x");
  const std::pair<SharedQuery, std::string> cases[] = {
      {shared_query::Column{"a"}, R"({"type":"quill.kernel.rebase.SharedQuery.Column","attribute":"a"})"},
      {shared_query::Contains{Uid("u"), "a", v},
       R"({"type":"quill.kernel.rebase.SharedQuery.Contains","uid":"u","attribute":"a","value":{"type":"scalar","json":"x"}})"},
      {shared_query::Entity{Uid("u")}, R"({"type":"quill.kernel.rebase.SharedQuery.Entity","uid":"u"})"},
      {shared_query::GetMany{Uid("u"), "a"}, R"({"type":"quill.kernel.rebase.SharedQuery.GetMany","uid":"u","attribute":"a"})"},
      {shared_query::GetOne{Uid("u"), "a"}, R"({"type":"quill.kernel.rebase.SharedQuery.GetOne","uid":"u","attribute":"a"})"},
      {shared_query::LookupMany{"a", v},
       R"({"type":"quill.kernel.rebase.SharedQuery.LookupMany","attribute":"a","value":{"type":"scalar","json":"x"}})"},
      {shared_query::LookupUnique{"a", v},
       R"({"type":"quill.kernel.rebase.SharedQuery.LookupUnique","attribute":"a","value":{"type":"scalar","json":"x"}})"},
      {shared_query::RefsTo{Uid("u")}, R"({"type":"quill.kernel.rebase.SharedQuery.RefsTo","uid":"u"})"},
  };
  // Comparing the whole variant matters because some kinds have the same members: a GetMany text
  // read as GetOne would carry equal fields and still fail here.
  for (const auto& [query, golden] : cases) {
    EXPECT_EQ(Written(query), golden);
    EXPECT_EQ(Read<SharedQuery>(golden), query) << golden;
  }
  // The printed text uses the variant's short name, without the serial prefix that the JSON
  // carries.
  EXPECT_EQ(records::ValueText(SharedQuery(shared_query::Contains{Uid("u"), "a", EntityTypeRef{"t"}})),
            "Contains(uid=u, attribute=a, value=EntityTypeRef(ident=t))");
  // Three ways to fail: a type that is not among the variants, no type at all, and a known type
  // without its uid. None of them falls back to some default query.
  EXPECT_ANY_THROW(Read<SharedQuery>(R"({"type":"quill.kernel.rebase.SharedQuery.All"})"));
  EXPECT_ANY_THROW(Read<SharedQuery>(R"({"uid":"u"})"));
  EXPECT_ANY_THROW(Read<SharedQuery>(R"({"type":"quill.kernel.rebase.SharedQuery.Entity"})"));
}

TEST(SharedInstructionJson, EnvelopeNamesItsRecordAndEmbedsItsObject) {
  const SharedInstruction add =
      InstructionCodingFuncs::sharedInstruction(*AddCoder::Instance(), SharedAdd{Uid("n"), "a", 64, Text("v"), 1});
  // sharedInstruction keeps the record itself as the payload. The state is checked before Written
  // asks for the encoded form.
  EXPECT_TRUE(std::holds_alternative<openmap::OrderedSerializedValue::Deserialized>(add.instruction.state()));
  const std::string golden =
      R"({"name":"Add","instruction":{"entityId":"n","attribute":"a","schema":64,"value":{"type":"scalar","json":"v"},"seed":1}})";
  EXPECT_EQ(Written(add), golden);
  EXPECT_EQ(records::RecordText(add),
            R"(SharedInstruction(name=Add, instruction=SerializedValue({"entityId":"n","attribute":"a","schema":64,)"
            R"("value":{"type":"scalar","json":"v"},"seed":1})))");

  // A payload that was read is held as JSON, while the one in add was made from a record. Equality
  // and hash must agree across the two states, or an instruction would stop matching itself after
  // a round trip.
  const SharedInstruction back = Read<SharedInstruction>(golden);
  EXPECT_TRUE(std::holds_alternative<openmap::OrderedSerializedValue::Serialized>(back.instruction.state()));
  EXPECT_EQ(back, add);
  EXPECT_EQ(records::RecordHash(back), records::RecordHash(add));
  // The envelope folds its two fields with 31, name first, and takes the payload's own hashCode as
  // the second.
  EXPECT_EQ(records::RecordHash(add), 31 * records::TextHash("Add") + add.instruction.hashCode());
  // The payload compares by its members, whatever their order.
  EXPECT_EQ(Read<SharedInstruction>(
                R"({"instruction":{"seed":1,"value":{"json":"v","type":"scalar"},"schema":64,"attribute":"a","entityId":"n"},"name":"Add"})"),
            add);
  // The name is part of the identity: the same payload under "Remove" is another instruction.
  EXPECT_NE(Read<SharedInstruction>(R"({"name":"Remove","instruction":)" + add.instruction.json().dump() + "}"), add);

  // The envelope and the composite word a missing field as SharedAdd does, each under its own
  // serial name. In the second text the empty list is present, so only the seed is missed.
  EXPECT_EQ(ReadFailure<SharedInstruction>(R"({"name":"Add"})"),
            "Field 'instruction' is required for type with serial name 'quill.kernel.rebase.SharedInstruction', but it was missing");
  EXPECT_EQ(ReadFailure<SharedAtomicComposite>(R"({"instructions":[]})"),
            "Field 'seed' is required for type with serial name 'quill.kernel.rebase.SharedAtomicComposite', but it was missing");
}

// The children of a composite are whole envelopes, each with its own name, so a composite can hold
// another composite without a special form. The empty one is checked alone and then reused as a
// child.
TEST(SharedInstructionJson, CompositesNest) {
  const auto& composite = *CompositeCoder::Instance();
  const SharedInstruction empty = InstructionCodingFuncs::sharedInstruction(composite, SharedAtomicComposite{{}, 4});
  EXPECT_EQ(Written(empty), R"({"name":"Composite","instruction":{"instructions":[],"seed":4}})");
  const SharedInstruction retract =
      InstructionCodingFuncs::sharedInstruction(*RetractEntityCoder::Instance(), SharedRetractEntity{Uid("n"), -1});
  const SharedInstruction nested = InstructionCodingFuncs::sharedInstruction(composite, SharedAtomicComposite{{retract, empty}, 5});
  const std::string golden = R"({"name":"Composite","instruction":{"instructions":[)"
                             R"({"name":"RetractEntity","instruction":{"entityId":"n","seed":-1}},)"
                             R"({"name":"Composite","instruction":{"instructions":[],"seed":4}}],"seed":5}})";
  EXPECT_EQ(Written(nested), golden);
  EXPECT_EQ(Read<SharedInstruction>(golden), nested);
  // Decodes in two steps, first the envelope and then its payload as the composite record. The
  // children come from JSON here and still have to equal those built from records.
  EXPECT_EQ(Read<SharedAtomicComposite>(Read<SharedInstruction>(golden).instruction.json().dump()),
            (SharedAtomicComposite{{retract, empty}, 5}));
}

TEST(SharedInstructionJson, PayloadIsEncodedOnceAndFailuresShowInItsText) {
  int calls = 0;
  // The encoder counts its own runs through a reference to calls. Building the instruction leaves
  // the count at 0, writing takes it to 1, and the comparison afterwards must not raise it. The
  // payload here is a bare string, which shows that the envelope does not need an object.
  const SharedInstruction counted{"Add", openmap::OrderedSerializedValue::fromDeserializedValue(
                                             std::string("v"), [&calls](const std::string& v) {
                                               ++calls;
                                               return OrderedJson(v);
                                             })};
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(Written(counted), R"({"name":"Add","instruction":"v"})");
  EXPECT_EQ(counted, counted);
  EXPECT_EQ(calls, 1);

  // Printing puts the encoder's failure into the text, naming the payload and the cause, and does
  // not throw. Writing lets the same exception out, so no JSON is produced for a payload that
  // cannot be encoded.
  const SharedInstruction broken{"Add", openmap::OrderedSerializedValue::fromDeserializedValue(
                                            std::string("payload"), [](const std::string&) -> OrderedJson {
                                              throw util::IllegalStateException("cannot encode");
                                            })};
  EXPECT_EQ(records::RecordText(broken),
            "SharedInstruction(name=Add, instruction=SerializedValue(Failed to serialize value payload due to cannot encode))");
  EXPECT_THROW(Written(broken), util::IllegalStateException);
}

TEST(SharedInstructionJson, DataWithoutInstruction) {
  // Without an instruction the hash is 0 and the text says null, so a default-built value can
  // still be hashed and printed.
  EXPECT_EQ(records::RecordHash(SharedInstructionData{}), 0);
  EXPECT_EQ(records::RecordText(SharedInstructionData{}), "SharedInstructionData(sharedInstruction=null)");
}

TEST(TransactionJson, GoldenText) {
  const SharedInstruction retract =
      InstructionCodingFuncs::sharedInstruction(*RetractEntityCoder::Instance(), SharedRetractEntity{Uid("n"), 2});
  // The instruction list holds envelopes here too, and an index of 0 is written out, not left off.
  const Transaction tx{Uid("tx1"), {retract}, Uid("me"), 0};
  const std::string golden =
      R"({"id":"tx1","instructions":[{"name":"RetractEntity","instruction":{"entityId":"n","seed":2}}],"origin":"me","index":0})";
  EXPECT_EQ(Written(tx), golden);
  EXPECT_EQ(Read<Transaction>(golden), tx);
  // The printed text nests record inside record down to the payload, which appears as its JSON
  // with the quotes kept.
  EXPECT_EQ(records::RecordText(TransactionApplied{tx}),
            "TransactionApplied(tx=Transaction(id=tx1, instructions=[SharedInstruction(name=RetractEntity, "
            "instruction=SerializedValue({\"entityId\":\"n\",\"seed\":2}))], origin=me, index=0))");
}

}  // namespace
}  // namespace quill::kernel::rebase
