/*
 * Checks which entities selectEntityDatomsToStore picks for one storage key and which datoms it
 * keeps for them. Make builds accounts and projects in one change and hands back the resulting
 * database; SelectK runs the selection for the key K and turns ids into uids and idents, so the
 * cases can be read by name. The first case also counts the warnings in the shared recording
 * logger, which has to be emptied before the selection runs.
 */
#include "durable_schema.h"

#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/db_util.h"

#include <gtest/gtest.h>

#include <map>

namespace quill::kernel::testing {
namespace {

// Projects of accounts under two keys, K and L. Returns the selection for K by uid, each with the
// idents of its datoms' attributes.
struct World {
  std::shared_ptr<const DB> db;
  std::map<std::string, EID> ids;
};

std::map<std::string, std::vector<std::string>> SelectK(const World& w) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& entry : StorageFuncs::selectEntityDatomsToStore(*w.db, StorageKey("K"))) {
    const auto uid = DBUtilFuncs::getOne(*w.db, entry.eid, Durable().Id.attr());
    // An entity without a uid would show up under "?", where the size checks of the cases catch
    // it.
    auto& attrs = out[uid ? *uid->Get<std::string>() : "?"];
    for (const auto& d : entry.datoms) attrs.push_back(DBUtilFuncs::attributeIdent(*w.db, d.attr).value_or("?"));
  }
  return out;
}

bool Has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

World Make(const std::function<void(const ChangeScope&, std::map<std::string, EID>&)>& build) {
  World w;
  w.db = RunChange(DurableDb(), [&](const ChangeScope& s) { build(s, w.ids); }).dbAfter;
  return w;
}

EntityPtr NewProject(const ChangeScope& s, const std::string& uid, const EntityPtr& owner, const EntityPtr& reviewer,
                     const std::string& key) {
  const auto& t = ProjectType::get();
  return t.new_(s, [&](EntityBuilder::Target& b) {
    b.set(t.title, "t-" + uid);
    b.set(Durable().Id, uid);
    // The casts are unchecked, so callers must pass accounts.
    b.set(t.owner, std::static_pointer_cast<const Account>(owner));
    if (reviewer) b.set(t.reviewer, std::optional<std::shared_ptr<const Account>>(std::static_pointer_cast<const Account>(reviewer)));
    b.set(Durable().StorageKeyAttr, std::optional<StorageKeyPtr>(Key(key)));
  });
}

TEST(SelectEntityDatoms, RequiredReferencesMustHoldTheKeyOptionalOnesAreCut) {
  auto& log = RecordingFactory::get();
  // Earlier tests log to the same list; their lines must not count below.
  log.take();
  const World w = Make([](const ChangeScope& s, std::map<std::string, EID>& ids) {
    auto b = NewAccount(s, "b", "b", Key("K"));
    // c holds a key, but another one, which is as good as none when K is stored.
    auto c = NewAccount(s, "c", "c", Key("L"));
    auto plain = NewAccount(s, "n", "nokey", nullptr);
    ids["ok"] = NewProject(s, "ok", b, nullptr, "K")->eid();          // requires B (K): stored
    ids["cut"] = NewProject(s, "cut", b, c, "K")->eid();              // optional ref to C (L): stored without it
    ids["skipped"] = NewProject(s, "skipped", c, nullptr, "K")->eid();  // requires C (L): skipped
    ids["plain"] = NewProject(s, "plain", plain, nullptr, "K")->eid();  // requires an entity without a key
  });
  const auto selected = SelectK(w);
  EXPECT_EQ(selected.size(), 3u);  // b, ok, cut
  ASSERT_TRUE(selected.count("b") && selected.count("ok") && selected.count("cut"));
  EXPECT_FALSE(selected.count("skipped") || selected.count("c") || selected.count("plain") || selected.count("nokey"));
  EXPECT_TRUE(Has(selected.at("ok"), "demo.Project/owner"));
  // The reference to c would point outside the store, so its datom is left out while the project
  // itself stays.
  EXPECT_FALSE(Has(selected.at("cut"), "demo.Project/reviewer"));
  EXPECT_TRUE(Has(selected.at("cut"), "demo.Project/owner"));
  // The type datom is kept, never followed.
  EXPECT_TRUE(Has(selected.at("ok"), Entity::Type().ident()));

  int warnings = 0;
  for (const auto& line : log.take()) {
    if (line.level == "WARN" && line.message.find(" is skipped from durable serialization because it have required property "
                                                  "that is not to be saved with the same storageKey") != std::string::npos) {
      // rfind from position 0 matches just the start of the message, here the Text() of the
      // skipped project.
      EXPECT_EQ(line.message.rfind("Entity Project(", 0), 0u) << line.message;
      ++warnings;
    }
  }
  // One for skipped, whose owner holds L, and one for plain, whose owner holds no key.
  EXPECT_EQ(warnings, 2);
}

TEST(SelectEntityDatoms, ATargetReachedTwiceIsVisitedOnce) {
  const World w = Make([](const ChangeScope& s, std::map<std::string, EID>& ids) {
    auto a = NewAccount(s, "a", "a", Key("K"));
    // The account is owner and reviewer at once, so it is reached by a required and by an optional
    // reference; the selection still has two entries, a and p.
    auto p = NewProject(s, "p", a, a, "K");
    ids["p"] = p->eid();
  });
  const auto selected = SelectK(w);
  EXPECT_EQ(selected.size(), 2u);
  EXPECT_TRUE(Has(selected.at("p"), "demo.Project/reviewer"));
}

TEST(SelectEntityDatoms, NothingWithoutTheKey) {
  const World w = Make([](const ChangeScope& s, std::map<std::string, EID>&) { NewAccount(s, "x", "x", Key("L")); });
  EXPECT_TRUE(SelectK(w).empty());
}

}  // namespace
}  // namespace quill::kernel::testing
