#include "snapshot_fixture.h"

namespace app::daemon::tendril::testing {
namespace {

using app::logger::Level;
using nlohmann::json;

enum class Outcome { Nothing, Empty, Entities, Raises };

struct ReadCase {
  const char* name;
  const char* text;      // nullptr: no file
  Outcome outcome;
  size_t entities;       // for Outcome::Entities
  bool movedAside;
  Level level;           // of the one line logged, when movedAside or a warning is expected
  const char* logged;    // a part of that line; nullptr: nothing at warn or error
};

constexpr const char* kHeader = R"("@schemaVersion":1,"@schema":{"demo.Person":{"name":64}})";

std::string Doc(const std::string& rest) { return std::string("{") + kHeader + rest + "}"; }

TEST(SnapshotReader, RefusalsAndTheirLogging) {
  const std::string person = Doc(R"(,"demo.Person":{"p1":{"name":"Ann"}})");
  const std::string unknownMember = Doc(R"(,"demo.Person":{"p1":{"name":"Ann","gone":1}},"demo.Other":{"p2":{}})");
  const std::string badUid = Doc(R"(,"demo.Person":{"not a uid":{"name":"Ann"}})");
  const std::string notObject = Doc(R"(,"demo.Person":{"p1":[1]})");
  const std::string badRef = R"({"@schemaVersion":1,"@schema":{"demo.Note":{"author":2}},"demo.Note":{"n1":{"author":{"x":1}}}})";
  const std::string badMany = R"({"@schemaVersion":1,"@schema":{"demo.Note":{"tags":1}},"demo.Note":{"n1":{"tags":"x"}}})";
  const std::string sectionArray = R"({"@schemaVersion":1,"@schema":{"demo.Note":{"tags":[1]}}})";
  const std::vector<ReadCase> cases = {
      {"no file", nullptr, Outcome::Nothing, 0, false, Level::ERROR, nullptr},
      {"empty file", "", Outcome::Nothing, 0, true, Level::ERROR, "Failed to read the snapshot"},
      {"not JSON", "{\"@schemaVersion\":1,", Outcome::Nothing, 0, true, Level::ERROR, "Failed to read the snapshot"},
      {"top level an array", "[1]", Outcome::Nothing, 0, true, Level::ERROR, "Failed to read the snapshot"},
      {"version absent", R"({"@schema":{}})", Outcome::Nothing, 0, true, Level::WARN,
       "Ignoring snapshot with non-matching schema version. Expected 1, got null."},
      {"version 2", R"({"@schemaVersion":2,"@schema":{}})", Outcome::Nothing, 0, true, Level::WARN,
       "Ignoring snapshot with non-matching schema version. Expected 1, got 2."},
      {"version the text 1", R"({"@schemaVersion":"1","@schema":{}})", Outcome::Empty, 0, false, Level::ERROR, nullptr},
      {"version an object", R"({"@schemaVersion":{},"@schema":{}})", Outcome::Raises, 0, true, Level::ERROR, "not an integer"},
      {"version null", R"({"@schemaVersion":null})", Outcome::Raises, 0, true, Level::ERROR, "not an integer"},
      {"version a fraction", R"({"@schemaVersion":1.5})", Outcome::Raises, 0, true, Level::ERROR, "not an integer"},
      {"schema absent", R"({"@schemaVersion":1,"demo.Person":{"p1":{}}})", Outcome::Empty, 0, false, Level::ERROR, nullptr},
      {"schema not an object", R"({"@schemaVersion":1,"@schema":[]})", Outcome::Nothing, 0, true, Level::ERROR, "Failed to read"},
      {"section member an array", sectionArray.c_str(), Outcome::Nothing, 0, true, Level::ERROR, "Failed to read"},
      {"entity key not a uid", badUid.c_str(), Outcome::Nothing, 0, true, Level::ERROR, "Failed to read"},
      {"entity not an object", notObject.c_str(), Outcome::Nothing, 0, true, Level::ERROR, "Failed to read"},
      {"reference not a primitive", badRef.c_str(), Outcome::Nothing, 0, true, Level::ERROR, "Failed to read"},
      {"many-valued not an array", badMany.c_str(), Outcome::Nothing, 0, true, Level::ERROR, "Failed to read"},
      {"one entity", person.c_str(), Outcome::Entities, 1, false, Level::ERROR, nullptr},
      {"unknown members and types passed over", unknownMember.c_str(), Outcome::Entities, 1, false, Level::ERROR, nullptr},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const auto path = dir.path() / "tendril" / "db.json";
    if (c.text) WriteFile(path, c.text);
    CapturedLog log;
    std::optional<quill::kernel::DurableSnapshot> read;
    bool raised = false;
    try {
      read = SnapshotFileFuncs::loadSnapshot(path, *DaemonKey());
    } catch (const std::exception&) {
      raised = true;
    }
    EXPECT_EQ(raised, c.outcome == Outcome::Raises);
    if (c.outcome == Outcome::Nothing) {
      EXPECT_FALSE(read.has_value());
    }
    if (c.outcome == Outcome::Empty) {
      EXPECT_EQ(read, quill::kernel::DurableSnapshot::empty());
    }
    if (c.outcome == Outcome::Entities) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->entities.size(), c.entities);
    }
    const auto bad = BadSiblings(path);
    if (c.movedAside) {
      ASSERT_EQ(bad.size(), 1u);
      EXPECT_FALSE(std::filesystem::exists(path)) << "the refused file must not stay where the next save writes";
      EXPECT_EQ(ReadFile(bad[0]), c.text);
    } else {
      EXPECT_TRUE(bad.empty());
      EXPECT_EQ(std::filesystem::exists(path), c.text != nullptr);
    }
    const auto errors = log.messages(Level::ERROR);
    const auto warnings = log.messages(Level::WARN);
    if (c.logged == nullptr) {
      EXPECT_TRUE(errors.empty() && warnings.empty());
    } else {
      const auto& lines = c.level == Level::ERROR ? errors : warnings;
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
      // The line says where the file went.
      if (c.movedAside) {
        EXPECT_NE(lines[0].find(bad[0].string()), std::string::npos) << lines[0];
      }
      for (const auto& r : log.records()) {
        if (r.level == c.level) {
          EXPECT_EQ(r.tags, std::vector<std::string>{"storage"});
        }
      }
    }
  }
}

TEST(SnapshotReader, SecondMoveAsideGetsItsOwnName) {
  const TempDir dir;
  const auto path = dir.path() / "db.json";
  WriteFile(path, "1");
  const auto first = SnapshotFileFuncs::moveAside(path);
  WriteFile(path, "2");
  const auto second = SnapshotFileFuncs::moveAside(path);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(ReadFile(*first), "1");
  EXPECT_EQ(ReadFile(*second), "2");
  EXPECT_FALSE(SnapshotFileFuncs::moveAside(path));
}

TEST(SnapshotReader, DuplicateUidDropsTheSecondEntityOnly) {
  CapturedLog log;
  const json document = json::parse(
      R"({"@schemaVersion":1,"@schema":{"demo.Note":{"title":64},"demo.Person":{"name":64}},)"
      R"("demo.Note":{"same":{"title":"t"}},"demo.Person":{"same":{"name":"Ann"},"p2":{"name":"Bob"}}})");
  const auto snapshot = SnapshotFileFuncs::toDurableSnapshot(document, *DaemonKey());
  ASSERT_EQ(snapshot.entities.size(), 2u);
  EXPECT_EQ(snapshot.entities[0].uid.toString(), "same");
  EXPECT_EQ(snapshot.entities[1].uid.toString(), "p2");
  const auto warnings = log.messages(Level::WARN);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("same"), std::string::npos);
}

// Applying a document with the daemon's applier, into a database that may already hold entities.
std::shared_ptr<const DB> Apply(const std::shared_ptr<const DB>& db, const std::string& text, const std::filesystem::path& path) {
  const auto snapshot = SnapshotFileFuncs::toDurableSnapshot(json::parse(text), *DaemonKey());
  return ChangeFuncs::change(db, 1, false, [&](const ChangeScope& s) {
           SnapshotStorageFuncs::applySnapshot(s.context(), snapshot, path);
         }).dbAfter;
}

std::optional<EID> ByUid(const DB& db, const std::string& uid) {
  return DBUtilFuncs::lookupOne(db, Durable().Id.attr(), Value(uid));
}

TEST(SnapshotApplier, DanglingReferencesAndTakenUidsDropOneValueOrEntity) {
  CapturedLog log;
  const TempDir dir;
  const auto path = dir.path() / "db.json";
  const auto existing = ChangeFuncs::change(SchemaDb(), 1, false, [](const ChangeScope& s) { NewPerson(s, "taken", "Old"); }).dbAfter;
  const std::string text =
      R"({"@schemaVersion":1,"@schema":{"demo.Extra.Companion":{"partner":2,"anchor":98},"demo.Note":{"title":64,"author":2},"demo.Person":{"name":64}},)"
      R"("demo.Extra.Companion":{"e-dangling-anchor":{"anchor":"nobody"},"e-ok":{"anchor":"taken","partner":"p1"}},)"
      R"("demo.Note":{"n1":{"title":"t","author":"nobody"}},)"
      R"("demo.Person":{"p1":{"name":"Ann"},"taken":{"name":"New"}}})";
  const auto db = Apply(existing, text, path);
  // The optional dangling reference goes, its entity stays.
  const auto n1 = ByUid(*db, "n1");
  ASSERT_TRUE(n1);
  EXPECT_FALSE(DBUtilFuncs::getOne(*db, *n1, NoteType::get().author.attr()));
  // A required dangling reference leaves its entity without a required value: it is retracted.
  EXPECT_FALSE(ByUid(*db, "e-dangling-anchor"));
  // A reference to an entity the database already held resolves to it.
  const auto ok = ByUid(*db, "e-ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(DBUtilFuncs::getOne(*db, *ok, ExtraType::get().anchor.attr())->AsInt(), ByUid(*db, "taken"));
  // The uid the database held keeps its entity; the file's second holder is dropped.
  EXPECT_EQ(DBUtilFuncs::getOne(*db, *ByUid(*db, "taken"), PersonType::get().name.attr()), Value("Old"));
  EXPECT_TRUE(ByUid(*db, "p1"));
  const auto warnings = log.messages(Level::WARN);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(), [](const std::string& w) { return w.find("nobody") != std::string::npos; }), 2);
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(), [](const std::string& w) { return w.find("taken") != std::string::npos; }), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.path()) && BadSiblings(path).empty());
}

TEST(SnapshotApplier, AFailedApplyMovesTheFileAsideAndRaises) {
  CapturedLog log;
  const TempDir dir;
  const auto path = dir.path() / "db.json";
  WriteFile(path, "{}");
  // A value naming an entity type that no entity of the snapshot has fails the preparation.
  quill::kernel::DurableEntity entity{quill::util::UID::fromString("x"), {}};
  entity.attrs.put(quill::kernel::DurableSnapshotFuncs::typeKey(),
                   quill::kernel::One{quill::kernel::VersionedValue{quill::kernel::EntityTypeRef{"demo.Person"}, 0}});
  entity.attrs.put(quill::kernel::Attr{"demo.Note/author", 2},
                   quill::kernel::One{quill::kernel::VersionedValue{quill::kernel::EntityTypeRef{"demo.Note"}, 0}});
  const quill::kernel::DurableSnapshot snapshot{{entity}};
  EXPECT_ANY_THROW(ChangeFuncs::change(SchemaDb(), 1, false, [&](const ChangeScope& s) {
    SnapshotStorageFuncs::applySnapshot(s.context(), snapshot, path);
  }));
  const auto bad = BadSiblings(path);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto errors = log.messages(Level::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(bad[0].string()), std::string::npos);
}

TEST(SnapshotWriter, NeverWritesAReferenceToAnEntityItLeavesOut) {
  CapturedLog log;
  // A plain entity that carries the key but, not being durable, no uid: selected, but not writable.
  const auto db = ChangeFuncs::change(SchemaDb(), 1, false, [](const ChangeScope& s) {
                    const auto& p = PlainType::get();
                    auto plain = p.new_(s, [&](EntityBuilder::Target& b) { b.set(p.text, "x"); });
                    ChangeScopeFuncs::setOptional(s, *plain, Durable().StorageKeyAttr, Value(Value::Object(DaemonKey())));
                    auto ann = NewPerson(s, "person-a", "Ann");
                    const auto& t = ExtraType::get();
                    t.new_(s, [&](EntityBuilder::Target& b) {  // optional reference to it: cut
                      b.set(t.anchor, As<Obj>(ann));
                      b.set(t.partner, std::optional<std::shared_ptr<const Obj>>(As<Obj>(plain)));
                      b.set(Durable().Id, "cut");
                      b.set(Durable().StorageKeyAttr, std::optional<StorageKeyPtr>(DaemonKey()));
                    });
                    t.new_(s, [&](EntityBuilder::Target& b) {  // required reference to it: left out
                      b.set(t.anchor, As<Obj>(plain));
                      b.set(Durable().Id, "left-out");
                      b.set(Durable().StorageKeyAttr, std::optional<StorageKeyPtr>(DaemonKey()));
                    });
                  }).dbAfter;
  const auto document = SnapshotFileFuncs::buildCustomJsonSnapshot(*db, *DaemonKey());
  const auto& extras = document.at("demo.Extra.Companion");
  EXPECT_FALSE(extras.contains("left-out"));
  ASSERT_TRUE(extras.contains("cut"));
  EXPECT_FALSE(extras.at("cut").contains("partner"));
  EXPECT_EQ(extras.at("cut").at("anchor"), "person-a");
  EXPECT_EQ(log.messages(Level::WARN).size(), 2u);
}

}  // namespace
}  // namespace app::daemon::tendril::testing
