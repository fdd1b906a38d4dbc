/*
 * Checks the encoded forms that durable data takes on its way out and back: schemas migrated on
 * reading, the text and JSON of snapshot records and storage keys, tagged values, and scalars of a
 * live database turned to JSON and back. Many cases encode, compare with literal text and decode
 * again, or expect a refusal whose message MessageOf hands back for a search. The database cases
 * start from the shared DurableDb and work on the new database that a change returns, so the
 * shared one stays as it was.
 */
#include "durable_schema.h"

#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/db_util.h"

#include <gtest/gtest.h>

namespace quill::kernel::testing {
namespace {

TEST(AttrMigration, ReadingAppliesBothRulesInOrderAndWritingNever) {
  struct Case {
    int32_t stored;
    int32_t read;
  };
  // Two rules show in the pairs: where 0x40 and 0x02 are both set, 0x20 is added; where 0x08 and
  // 0x04 are both set, 0x04 is dropped. 0x4E holds all four bits, so it reads as 0x4E + 0x20 -
  // 0x04 = 0x6A. A value with one bit of a pair, such as 0x40 or 0x04, reads as it stands.
  for (const Case& c : {Case{0x42, 0x62}, Case{0x62, 0x62}, Case{0x40, 0x40}, Case{0x02, 0x02}, Case{0x0C, 0x08},
                        Case{0x0D, 0x09}, Case{0x04, 0x04}, Case{0x08, 0x08}, Case{0x4E, 0x6A}}) {
    const Attr stored{"demo.X/a", c.stored};
    const auto written = AttrMigratingSerializer::serialize(stored);
    EXPECT_EQ(written.at("schema"), c.stored);
    const Attr read = AttrMigratingSerializer::deserialize(written);
    EXPECT_EQ(read, (Attr{"demo.X/a", c.read})) << c.stored;
  }
  EXPECT_NE(MessageOf([] { AttrMigratingSerializer::deserialize({{"ident", "a/b"}}); }).find("schema"), std::string::npos);
}

TEST(SnapshotRecords, TextFormsEqualityAndTheirOwnEncodedForm) {
  DurableEntity entity{UID::fromString("e1"), {}};
  entity.attrs.put(Attr{"demo.Account/name", 64}, One{VersionedValue{EntityTypeRef{"demo.Account"}, 3}});
  EXPECT_EQ(records::RecordText(entity),
            "DurableEntity(uid=e1, attrs={Attr(ident=demo.Account/name, schema=64)=One(value=VersionedValue("
            "value=EntityTypeRef(ident=demo.Account), tx=3))})");
  // Same ident, other schema: another key.
  entity.attrs.put(Attr{"demo.Account/name", 0}, Many{{VersionedValue{Scalar(nlohmann::json("x")), 1}}});
  EXPECT_EQ(entity.attrs.size(), 2u);
  // A One and a Many of one value stay apart, so a switch from single value to list counts as a
  // difference.
  EXPECT_NE(OneOrMany(One{VersionedValue{Scalar(nlohmann::json(1)), 0}}),
            OneOrMany(Many{{VersionedValue{Scalar(nlohmann::json(1)), 0}}}));
  EXPECT_EQ(DurableSnapshot::empty(), DurableSnapshot{});

  const DurableSnapshot snapshot{{entity}};
  EXPECT_EQ(DecodeSnapshot(EncodeSnapshot(snapshot)), snapshot);
  EXPECT_NE(MessageOf([] { DecodeEntity({{"uid", "e1"}}); }).find("attrs"), std::string::npos);
  EXPECT_EQ(DecodeEntity({{"uid", "e1"}, {"attrs", nlohmann::json::array()}}).attrs.size(), 0u);
  // A field the record does not know is refused by default; the second argument, true below, lets
  // it pass, so records with added fields can be read.
  EXPECT_NE(MessageOf([] { DecodeEntity({{"uid", "e1"}, {"attrs", nlohmann::json::array()}, {"extra", 1}}); }),
            "<no failure>");
  EXPECT_NO_THROW(DecodeEntity({{"uid", "e1"}, {"attrs", nlohmann::json::array()}, {"extra", 1}}, true));
}

TEST(StorageKeyRecord, JsonTextAndEquality) {
  const auto key = StorageKey::of("velmorad");
  EXPECT_EQ(key->Text(), "StorageKey(storage=velmorad)");
  EXPECT_EQ(key->toJson().dump(), R"({"storage":"velmorad"})");
  EXPECT_TRUE(Value(Value::Object(key)) == Value(Value::Object(StorageKey::of("velmorad"))));
  EXPECT_FALSE(Value(Value::Object(key)) == Value(Value::Object(StorageKey::of("other"))));
  EXPECT_NE(MessageOf([] { StorageKey::fromJson(nlohmann::json::object()); }).find("storage"), std::string::npos);
  EXPECT_NE(MessageOf([] { StorageKey::fromJson({{"storage", "a"}, {"x", 1}}); }), "<no failure>");
  EXPECT_EQ(StorageKey::fromJson({{"storage", "a"}, {"x", 1}}, true)->storage, "a");
}

TEST(DurableMixinDeclaration, IdentsSchemasAndMixinOrder) {
  EXPECT_EQ(Durable().ident(), "quill.kernel.DurableEntity");
  EXPECT_EQ(Durable().Id.ident(), "quill.kernel.DurableEntity/uid");
  EXPECT_EQ(Durable().Id.attr().schema().value, 0x48);
  EXPECT_EQ(Durable().StorageKeyAttr.ident(), "quill.kernel.DurableEntity/storageKey");
  EXPECT_EQ(Durable().StorageKeyAttr.attr().schema().value, 0x04);
  // Durable's attributes come first, then the other mixins', then the type's own.
  const auto& entries = ProjectType::get().entityAttributes();
  std::vector<std::string> idents;
  for (const auto& [ident, _] : entries) idents.push_back(ident);
  // An ident that is not listed gets the position idents.size(), after the listed ones.
  const auto pos = [&](const std::string& i) { return std::find(idents.begin(), idents.end(), i) - idents.begin(); };
  EXPECT_LT(pos("quill.kernel.DurableEntity/uid"), pos("demo.Stamped/stamp"));
  EXPECT_LT(pos("demo.Stamped/stamp"), pos("demo.Project/title"));
}

TEST(DurableMixinDeclaration, NewEntitiesGetDistinctUidsUnlessOneIsGiven) {
  std::vector<std::string> uids;
  RunChange(DurableDb(), [&](const ChangeScope& s) {
    const auto& t = AccountType::get();
    for (int i = 0; i < 2; ++i) {
      auto e = t.new_(s, [&](EntityBuilder::Target& b) { b.set(t.name, "n" + std::to_string(i)); });
      uids.push_back(Durable().Id.getValue(*e));
    }
    auto given = NewAccount(s, "g", "given-uid", nullptr);
    uids.push_back(Durable().Id.getValue(*given));
  });
  EXPECT_NE(uids[0], uids[1]);
  EXPECT_TRUE(UID::isUid(uids[0]));
  EXPECT_EQ(uids[2], "given-uid");
}

TEST(DurableValueJson, TaggedFormsAndRefusals) {
  const std::vector<std::pair<DurableDbValue, std::string>> forms = {
      {EntityRef{UID::fromString("abc")}, R"({"entityId":"abc","type":"ref"})"},
      {EntityTypeRef{"demo.Account"}, R"({"ident":"demo.Account","type":"type"})"},
      {Scalar(nlohmann::json{{"a", 1}}), R"({"json":{"a":1},"type":"scalar"})"},
  };
  for (const auto& [value, text] : forms) {
    // nlohmann::json keeps object keys sorted, so dump gives entityId before type whatever order
    // the encoder sets them in, and the text can be compared as it is.
    EXPECT_EQ(EncodeDurableDbValue(value).dump(), text);
    EXPECT_EQ(DecodeDurableDbValue(nlohmann::json::parse(text)), value);
  }
  // In turn: a scalar without its json, a uid with a space, a uid of 37 characters, a tag that is
  // not known, and no tag at all.
  for (const char* bad : {R"({"type":"scalar"})", R"({"type":"ref","entityId":"a b"})",
                          R"({"type":"ref","entityId":"0123456789012345678901234567890123456"})", R"({"type":"other"})",
                          R"({"ident":"x"})"}) {
    EXPECT_ANY_THROW(DecodeDurableDbValue(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(DurableValueJson, ScalarComputesLazilyOnceAndFailsOnlyWhenRead) {
  int runs = 0;
  Scalar lazy([&] {
    ++runs;
    return nlohmann::json("v");
  });
  // Printing must not run the computation, or a log line could set off a costly or failing encode.
  EXPECT_EQ(ToString(lazy), "Scalar(lazyJson=Lazy value not initialized yet.)");
  EXPECT_EQ(runs, 0);
  // Comparing needs the JSON and so runs the function; json() below then reads the kept result,
  // which leaves runs at 1.
  EXPECT_EQ(lazy, Scalar(nlohmann::json("v")));
  EXPECT_EQ(lazy.json(), "v");
  EXPECT_EQ(runs, 1);
  // A failing computation throws when the encoder asks for its JSON, not when the Scalar is made.
  Scalar failing([]() -> nlohmann::json { throw std::runtime_error("cannot encode"); });
  EXPECT_EQ(MessageOf([&] { EncodeDurableDbValue(failing); }), "cannot encode");
}

TEST(DbSerialization, ScalarsSerializersAndReferences) {
  const auto& a = AccountType::get();
  // The three targets a reference is tried with below: an account with a uid, a label whose type
  // is not durable and so has none, and the entity of a type.
  EID account = 0, label = 0, typeEid = a.eid();
  auto db = RunChange(DurableDb(), [&](const ChangeScope& s) {
              account = NewAccount(s, "ann", "ann-uid", nullptr)->eid();
              const auto& l = LabelType::get();
              label = l.new_(s, [&](EntityBuilder::Target& b) { b.set(l.text, "x"); })->eid();
            }).dbAfter;
  const Attribute uid = Durable().Id.attr();
  // A JSON element stays itself, with and without a serializer.
  for (Attribute attr : {a.name.attr(), a.secret.attr()}) {
    EXPECT_EQ(DbSerializationFuncs::serializeScalar(*db, attr, JsonElement::of({1, 2})).json(), nlohmann::json({1, 2}));
  }
  // secret is declared transient, without a serializer, so a plain string under it has no way to
  // become JSON.
  EXPECT_EQ(MessageOf([&] { DbSerializationFuncs::serializeScalar(*db, a.secret.attr(), Value("s")); }),
            "serializer not found for demo.Account/secret");
  EXPECT_EQ(DbSerializationFuncs::serializeScalar(*db, a.name.attr(), Value("ann")).json(), "ann");
  EXPECT_TRUE(DbSerializationFuncs::deserialize(*db, a.secret.attr(), nlohmann::json{{"k", 1}}) ==
              JsonElement::of({{"k", 1}}));
  EXPECT_TRUE(DbSerializationFuncs::deserialize(*db, a.name.attr(), "ann") == Value("ann"));
  EXPECT_EQ(MessageOf([&] { DbSerializationFuncs::deserialize(*db, a.name.attr(), nullptr); }),
            "got null after deserializing value null of attribute demo.Account/name");

  const Attribute ref = ProjectType::get().owner.attr();
  // A reference is written as something that means the same in another database: the uid of a
  // durable entity or the ident of a type. A label has no uid, so encoding fails and names the
  // attribute that points at it.
  EXPECT_EQ(DbSerializationFuncs::encodeDbValue(*db, uid, ref, Value(account)), DurableDbValue(EntityRef{UID::fromString("ann-uid")}));
  EXPECT_EQ(DbSerializationFuncs::encodeDbValue(*db, uid, ref, Value(typeEid)), DurableDbValue(EntityTypeRef{"demo.Account"}));
  EXPECT_NE(MessageOf([&] { DbSerializationFuncs::encodeDbValue(*db, uid, ref, Value(label)); }).find(" has no uid while serializing demo.Project/owner"),
            std::string::npos);
  EXPECT_ANY_THROW(DbSerializationFuncs::encodeDbValue(*db, uid, ref, Value("not an id")));

  // Only partition 2 shares ids.
  EXPECT_EQ(DbSerializationFuncs::sharedId(*db, account, uid), std::nullopt);
  // MakeEid(2, 1) is an id of partition 2 under which this database holds no uid, which sharedId
  // reports as a failure instead of an absent value.
  EXPECT_NE(MessageOf([&] { DbSerializationFuncs::sharedId(*db, MakeEid(2, 1), uid); }).find("is in shared partition but has no UID"),
            std::string::npos);
}

}  // namespace
}  // namespace quill::kernel::testing
