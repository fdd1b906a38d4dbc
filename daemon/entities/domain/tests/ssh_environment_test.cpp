// SSH environments: one entity per (user, host, port), names from the key, key paths replaced, and the
// snapshot form of their values.

#include "daemon/entities/domain/ssh_environments.h"
#include "domain_fixture.h"

namespace app::domain::testing {
namespace {

using Paths = std::vector<std::string>;

SshEnvironmentPtr upsert(Db& db, std::optional<std::string> user, std::string host, std::optional<int32_t> port,
                         std::optional<Paths> keys) {
  return db.change([&](const ChangeScope& s) { return SshEnvironmentEntity::upsert(s, user, host, port, keys); });
}

TEST(SshEnvironment, NamesFollowTheKey) {
  struct Case {
    std::optional<std::string> user;
    const char* host;
    std::optional<int32_t> port;
    const char* name;
  };
  const Case cases[] = {{"dev", "box", std::nullopt, "dev@box"}, {std::nullopt, "box", 2222, "box:2222"},
                        {"dev", "box", 22, "dev@box:22"}, {std::nullopt, "box", std::nullopt, "box"},
                        {std::nullopt, "", std::nullopt, ""}};
  for (const auto& c : cases) EXPECT_EQ(SshEnvironmentEntity::sshAttributesToName(c.user, c.host, c.port), c.name) << c.name;
}

TEST(SshEnvironment, UpsertKeepsOneEntityPerKeyAndReplacesItsKeys) {
  Db db;
  const auto first = upsert(db, "dev", "box", std::nullopt, Paths{"k1"});
  const auto again = upsert(db, "dev", "box", std::nullopt, Paths{"k2"});
  EXPECT_EQ(first->eid(), again->eid());
  db.read([&] {
    EXPECT_EQ(again->name(), "dev@box");
    EXPECT_EQ(again->privateKeyPaths(), Paths{"k2"});
    EXPECT_EQ(again->provider()->name(), "SSH");
    EXPECT_EQ(again->provider()->id()->value, "ssh");
  });
  const auto otherUser = upsert(db, "ops", "box", std::nullopt, std::nullopt);
  const auto withPort = upsert(db, std::nullopt, "box", 22, std::nullopt);
  const auto noPort = upsert(db, std::nullopt, "box", std::nullopt, std::nullopt);
  EXPECT_NE(otherUser->eid(), first->eid());
  EXPECT_NE(withPort->eid(), noPort->eid());
  upsert(db, "dev", "box", std::nullopt, std::nullopt);
  db.read([&] {
    EXPECT_EQ(first->privateKeyPaths(), std::nullopt) << "an upsert without keys removes them";
    EXPECT_EQ(SshEnvironmentEntity::type().all().size(), 4u);
    EXPECT_EQ(SshEnvironmentEntity::findBySshAttributes(std::nullopt, "box", 22)->eid(), withPort->eid());
    EXPECT_EQ(SshEnvironmentEntity::findBySshAttributes(std::nullopt, "Box", 22), nullptr);
    EXPECT_EQ(withPort->name(), "box:22");
  });
}

TEST(SshEnvironment, SurvivesTheSnapshotWithItsValuesInJsonForm) {
  Db db;
  const auto created = upsert(db, "dev", "box", 2200, Paths{"/k/a", "/k/b"});
  nlohmann::json document;
  const Db restored = ThroughSnapshot(db, &document);
  const std::string text = document.dump();
  EXPECT_NE(text.find(R"(["/k/a","/k/b"])"), std::string::npos) << text;
  restored.read([&] {
    const auto found = SshEnvironmentEntity::findBySshAttributes("dev", "box", 2200);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->privateKeyPaths(), (Paths{"/k/a", "/k/b"}));
    EXPECT_EQ(found->name(), "dev@box:2200");
  });
}

}  // namespace
}  // namespace app::domain::testing
