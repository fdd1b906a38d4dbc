/*
 * Checks the snapshot document in both directions against golden files and small databases made in
 * the tests. Building tests compare a document with its golden file, first by content with order
 * removed, then by the orders that matter. Reading tests turn a document back into kernel records,
 * look at them directly, or apply them to a fresh database and build again. The rest cover a type
 * clash that must fail the build and the order of keys.
 */
#include "snapshot_fixture.h"

namespace app::daemon::tendril::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Gives the keys in document order, since ordered_json iterates in the order of insertion.
std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [k, _] : object.items()) out.push_back(k);
  return out;
}

// The document equals the golden file: the same members (order-free inside type sections and
// entities), top-level and schema members in the golden order, and in every entity the one-valued
// members before the arrays.
// Arrays hold the values of a many-valued attribute, whose order is the index's: compared sorted.
json Normalized(const ordered_json& document) {
  // Going through text into plain json sorts the members of each object by key, which is what
  // makes the later comparison blind to member order.
  json out = json::parse(document.dump());
  for (auto& [type, content] : out.items()) {
    // Members starting with @ are headers, not sections of entities, so their arrays keep their
    // order and a difference there still shows.
    if (type[0] == '@') continue;
    for (auto& [uid, entity] : content.items()) {
      for (auto& [member, value] : entity.items()) {
        // With this, ["b","a"] and ["a","b"] compare equal.
        if (value.is_array()) std::sort(value.begin(), value.end());
      }
    }
  }
  return out;
}

void ExpectGolden(const ordered_json& document, const std::string& name) {
  const ordered_json golden = ordered_json::parse(ReadFile(GoldenDir() / name));
  EXPECT_EQ(Normalized(document), Normalized(golden)) << document.dump();
  // Normalized has lost the member order, so the top level and the schema are compared again on
  // the ordered documents.
  EXPECT_EQ(Keys(document), Keys(golden));
  EXPECT_EQ(Keys(document.at("@schema")), Keys(golden.at("@schema")));
  for (const auto& [type, content] : document.items()) {
    if (type[0] == '@') continue;
    for (const auto& [uid, entity] : content.items()) {
      // Starts anew for each entity and stays true after the first array. Members title, tags (an
      // array), author would fail at author, while title, author, tags pass.
      bool arrays = false;
      for (const auto& [member, value] : entity.items()) {
        if (value.is_array()) arrays = true;
        EXPECT_TRUE(value.is_array() || !arrays) << uid << ": " << member << " follows an array";
      }
    }
  }
}

TEST(SnapshotDocument, EmptyDatabaseHasTheTwoHeaderMembersOnly) {
  const auto document = SnapshotFileFuncs::buildCustomJsonSnapshot(*SchemaDb(), *DaemonKey());
  // Compares the text itself, so member order and the compact form of dump() count here, unlike in
  // ExpectGolden.
  EXPECT_EQ(document.dump(), ReadFile(GoldenDir() / "empty.json"));
}

TEST(SnapshotDocument, WorkedExample) {
  const auto document = SnapshotFileFuncs::buildCustomJsonSnapshot(*ExampleDb(), *DaemonKey());
  ExpectGolden(document, "example.json");
}

TEST(SnapshotDocument, ValueEncodingsAndWhatIsNeverWritten) {
  const auto db = ChangeFuncs::change(SchemaDb(), 1, false, [](const ChangeScope& s) {
                    auto ann = NewPerson(s, "person-a", "Ann");
                    // This entity has another storage key, the next one has none, and the
                    // PlainType entity sets only its text. None of the three may reach the
                    // document; their values are searched for below.
                    NewPerson(s, "person-other", "Otto", quill::kernel::StorageKey::of("other"));
                    NewPerson(s, "person-none", "Nobody", nullptr);
                    const auto& p = PlainType::get();
                    p.new_(s, [&](EntityBuilder::Target& b) { b.set(p.text, "plain"); });
                    const auto& t = ExtraType::get();
                    t.new_(s, [&](EntityBuilder::Target& b) {
                      b.set(t.count, std::optional<int64_t>(5));
                      b.set(t.flag, std::optional<bool>(true));
                      b.set(t.one, {"only"});
                      b.set(t.none, {});
                      b.set(t.raw, std::optional<std::shared_ptr<const ValueObject>>(
                                       std::make_shared<JsonElement>(json{{"k", {1, 2}}})));
                      b.set(t.secret, std::optional<std::string>("s"));
                      b.set(t.partner, std::optional<std::shared_ptr<const Obj>>(As<Obj>(ann)));
                      b.set(t.anchor, As<Obj>(ann));
                      // A fixed id gives the entity the same key in the document on each run, so
                      // it can be compared with the golden file.
                      b.set(Durable().Id, "extra-1");
                      b.set(Durable().StorageKeyAttr, std::optional<StorageKeyPtr>(DaemonKey()));
                    });
                  }).dbAfter;
  const auto document = SnapshotFileFuncs::buildCustomJsonSnapshot(*db, *DaemonKey());
  ExpectGolden(document, "values.json");
  const std::string text = document.dump();
  // The search covers the whole text, schema and uids included, so one word can catch several
  // leaks: "none" finds both the empty attribute and the uid person-none. Any value added to the
  // entities that should be written must not contain one of these words.
  for (const char* never : {"uid", "storageKey", "Entity/type", "entityObject", "secret", "Otto", "Nobody", "plain", "none"}) {
    EXPECT_EQ(text.find(never), std::string::npos) << never;
  }
}

TEST(SnapshotDocument, ReadBackGivesTheKernelRecordsOfTheExample) {
  const auto document = json::parse(ReadFile(GoldenDir() / "example.json"));
  const auto snapshot = SnapshotFileFuncs::toDurableSnapshot(document, *DaemonKey());
  ASSERT_EQ(snapshot.entities.size(), 2u);
  // Relies on the order of the entities: the demo.Note section comes before demo.Person.
  const auto& note = snapshot.entities[0];
  EXPECT_EQ(note.uid.toString(), "note-b");
  using quill::kernel::Attr;
  using quill::kernel::One;
  using quill::kernel::Many;
  const auto& entries = note.attrs.entries();
  // Six entries: the type, the storage key, title, author, stamp and tags. The first two are not
  // members of the entity in the document; they are added on reading, the storage key from the key
  // passed in. The assertion also guards the indexing below.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].first, quill::kernel::DurableSnapshotFuncs::typeKey());
  EXPECT_EQ(std::get<One>(entries[0].second).value.value, quill::kernel::DurableDbValue(quill::kernel::EntityTypeRef{"demo.Note"}));
  EXPECT_EQ(entries[1].first, (Attr{"quill.kernel.DurableEntity/storageKey", 4}));
  EXPECT_EQ(std::get<quill::kernel::Scalar>(std::get<One>(entries[1].second).value.value).json().dump(), R"({"storage":"velmorad"})");
  EXPECT_TRUE(note.attrs.find(Attr{"demo.Note/title", 64}));
  EXPECT_EQ(std::get<One>(*note.attrs.find(Attr{"demo.Note/author", 2})).value.value,
            quill::kernel::DurableDbValue(quill::kernel::EntityRef{quill::util::UID::fromString("person-a")}));
  // The stamp keeps the namespace of the type that declares it, demo.Stamped, although the entity
  // itself is a demo.Note.
  EXPECT_TRUE(note.attrs.find(Attr{"demo.Stamped/stamp", 0}));
  EXPECT_EQ(std::get<Many>(*note.attrs.find(Attr{"demo.Note/tags", 1})).values.size(), 2u);
}

TEST(SnapshotDocument, LoadingAndSavingAgainReproducesTheDocument) {
  CapturedLog log;
  const auto first = SnapshotFileFuncs::buildCustomJsonSnapshot(*ExampleDb(), *DaemonKey());
  const auto snapshot = SnapshotFileFuncs::toDurableSnapshot(json::parse(first.dump()), *DaemonKey());
  const TempDir dir;
  const auto db = ChangeFuncs::change(SchemaDb(), 1, false, [&](const ChangeScope& s) {
                    // The snapshot is const, so this takes the copying overload. The database
                    // holds only the schema, so no uid is taken yet and no entity is dropped for
                    // that reason.
                    SnapshotStorageFuncs::applySnapshot(s.context(), snapshot, dir.path() / "db.json");
                  }).dbAfter;
  const auto second = SnapshotFileFuncs::buildCustomJsonSnapshot(*db, *DaemonKey());
  EXPECT_EQ(Normalized(second), Normalized(first));
}

TEST(SnapshotDocument, WriterFailuresFailTheWholeBuild) {
  // A type ident used as a mixin namespace by another stored type.
  class Clash final : public DurableEntityType {
   public:
    Clash() : DurableEntityType("demo.Clash", "demo", reifyAs<kExtra>(), {&PersonType::get()}) {}
  };
  // Never deleted, so the type outlives the database it is registered in.
  static const auto* clash = new Clash();
  const auto db = ChangeFuncs::change(SchemaDb(), 1, false, [](const ChangeScope& s) {
                    s.register_(*clash);
                    NewPerson(s, "person-a", "Ann");
                    clash->new_(s, [&](EntityBuilder::Target& b) {
                      // Sets an attribute of demo.Person on a demo.Clash entity, while person-a is
                      // stored as a demo.Person itself. The ident is then needed both as a section
                      // and as a mixin namespace, which the writer refuses.
                      b.set(PersonType::get().name, "in clash");
                      b.set(Durable().StorageKeyAttr, std::optional<StorageKeyPtr>(DaemonKey()));
                    });
                  }).dbAfter;
  // Stays in place if the build does not throw, so the comparison at the end fails in that case
  // too.
  std::string message = "<no failure>";
  try {
    SnapshotFileFuncs::buildCustomJsonSnapshot(*db, *DaemonKey());
  } catch (const std::exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Types used as mixin: demo.Person");
}

// Comparing the UTF-8 bytes would fail the first check as well: 0xF0 is greater than 0xEF, while
// the UTF-16 unit 0xD83D is less than 0xFF5E.
TEST(SnapshotDocument, KeysSortByUtf16CodeUnits) {
  // U+FF5E sorts after U+1F600 in code points but before it in UTF-16 (a surrogate pair, 0xD83D...).
  EXPECT_TRUE(SnapshotFileFuncs::utf16Less("\xF0\x9F\x98\x80", "\xEF\xBD\x9E"));
  EXPECT_TRUE(SnapshotFileFuncs::utf16Less("A", "a"));
  EXPECT_FALSE(SnapshotFileFuncs::utf16Less("b", "a"));
}

}  // namespace
}  // namespace app::daemon::tendril::testing
