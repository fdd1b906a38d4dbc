// The in-memory keychain, secret entities and their synchronisation with a keychain in a running
// kernel: writes of new values, reads after a restart, failures, deletion and stopping.

#include "secrets_fixture.h"

#include "daemon/core/snapshot/snapshot_storage.h"
#include "applib/logger/daemon_tendril_logger.h"

#include <filesystem>
#include <fstream>

namespace app::keychain::testing {
namespace {

using app::logger::Level;
using std::chrono::milliseconds;

const auto kKey = [] { return app::environments::daemonStorageKey(); };

template <class T>
T RunTask(std::function<Task<T>()> body) {
  std::optional<T> out;
  rt::RunBlocking([&]() -> Task<void> { out.emplace(co_await body()); }, rt::Context(rt::dispatchers::Default()));
  return std::move(*out);
}

TEST(InMemoryKeychain, MissingEmptyAndSeparateEntries) {
  InMemoryKeychain keychain;
  const auto read = [&](const char* s, const char* a) {
    return RunTask<LookupResult>([&]() -> Task<LookupResult> { co_return co_await keychain.read(s, a); });
  };
  const auto write = [&](const char* s, const char* a, const char* v) {
    RunTask<bool>([&]() -> Task<bool> {
      co_await keychain.write(s, a, v);
      co_return true;
    });
  };
  EXPECT_EQ(read("s", "a"), LookupResult(NotFound{"not found"}));
  write("s", "a", "1");
  write("t", "a", "2");
  EXPECT_EQ(read("s", "a"), LookupResult(Found{"1"}));
  EXPECT_EQ(read("t", "a"), LookupResult(Found{"2"}));
  write("s", "a", "");
  EXPECT_EQ(read("s", "a"), LookupResult(NotFound{"not found"}));
  EXPECT_EQ(read("t", "a"), LookupResult(Found{"2"}));
  EXPECT_EQ(text(LookupResult(Found{"hidden"})).find("hidden"), std::string::npos);
  EXPECT_EQ(text(LookupResult(Unavailable{"locked"})), "Unavailable(message=locked)");
}

TEST(KeychainSecrets, StatesTextAndTheSnapshotHoldNoValue) {
  auto db = tendrildb::ChangeFuncs::change(tendrildb::DB::EMPTY(), 4, false, [](const ChangeScope& s) {
              s.registerMixin(quill::kernel::Durable());
              s.register_(UuidStringSecret::type());
            }).dbAfter;
  std::shared_ptr<const UuidStringSecret> secret;
  db = tendrildb::ChangeFuncs::change(db, 4, false, [&](const ChangeScope& s) {
         secret = UuidStringSecret::type().new_(s, kKey(), "AuthN", "user-7", "planted-value");
       }).dbAfter;
  const SecretStatePtr first = [&] {
    tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db));
    EXPECT_EQ(std::get<std::string>(*secret->getSecret()), "planted-value");
    EXPECT_EQ(secret->Text(), "UuidStringSecret(serviceId=AuthN, accountId=user-7)");
    EXPECT_EQ(secret->id().version(), 7);
    return secret->state();
  }();
  db = tendrildb::ChangeFuncs::change(db, 4, false, [&](const ChangeScope& s) { secret->setSecret(s, "planted-value"); }).dbAfter;
  {
    tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db));
    EXPECT_NE(secret->state(), first);  // equal values, two states
  }
  db = tendrildb::ChangeFuncs::change(db, 4, false, [&](const ChangeScope& s) { secret->setFailure(s, "gone", nullptr); }).dbAfter;
  {
    tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db));
    EXPECT_STREQ(std::get<KeychainSecretException>(*secret->getSecret()).what(), "gone");
  }

  const auto document = app::daemon::tendril::SnapshotFileFuncs::buildCustomJsonSnapshot(
      *db, app::daemon::tendril::SnapshotStorageFuncs::daemonStorageKey());
  const auto& entry = document.at("com.velmora.satchel.platform.keychain.StringSecret").begin().value();
  EXPECT_EQ(entry.at("serviceId"), "AuthN");
  EXPECT_EQ(entry.at("accountId"), "user-7");
  EXPECT_TRUE(entry.contains("uuid"));
  EXPECT_FALSE(entry.contains("state"));
  EXPECT_EQ(document.dump().find("planted-value"), std::string::npos);
  const auto restored = app::daemon::tendril::SnapshotFileFuncs::toDurableSnapshot(
      nlohmann::json::parse(document.dump()), app::daemon::tendril::SnapshotStorageFuncs::daemonStorageKey());
  ASSERT_EQ(restored.entities.size(), 1u);
}

TEST(SecretsSync, NewValuesAreWrittenFailuresAreNotAndDeletionRemoves) {
  CapturedLog log;
  auto keychain = std::make_shared<EventKeychain>();
  InKernel([&](rt::Scope scope, quill::kernel::TransactorPtr) -> Task<void> {
    auto loopBody = [keychain]() -> Task<void> { co_await SecretsFuncs::handleKeychainEntityType(keychain, UuidStringSecret::type()); };
    const rt::JobPtr loop = scope.Launch(loopBody);
    const auto secret = co_await ChangeFuncs::change([](const ChangeScope& s) {
      return UuidStringSecret::type().new_(s, kKey(), "AuthN", "u", "first");
    });
    co_await ExpectEvent(*keychain, "write AuthN u \"first\"");  // no read: the value is known
    co_await ChangeFuncs::change([&](const ChangeScope& s) { secret->setSecret(s, "same"); });
    co_await ExpectEvent(*keychain, "write AuthN u \"same\"");
    co_await ChangeFuncs::change([&](const ChangeScope& s) { secret->setSecret(s, "same"); });
    co_await ExpectEvent(*keychain, "write AuthN u \"same\"");
    co_await ChangeFuncs::change([&](const ChangeScope& s) { secret->setFailure(s, "broken", nullptr); });
    co_await ChangeFuncs::change([&](const ChangeScope& s) { secret->setSecret(s, "after"); });
    co_await ExpectEvent(*keychain, "write AuthN u \"after\"");  // nothing for the failure in between
    co_await ChangeFuncs::change([&](const ChangeScope& s) { s.delete_(*secret); });
    co_await ExpectEvent(*keychain, "write AuthN u ");
    co_await rt::CancelAndJoin(loop);
  });
  const auto debug = log.messages(Level::DEBUG);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "UuidStringSecret(serviceId=AuthN, accountId=u): writing to keychain"), 4);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "UuidStringSecret(serviceId=AuthN, accountId=u): removing from keychain"), 1);
  EXPECT_EQ(log.allText().find("first"), std::string::npos);
  EXPECT_EQ(log.allText().find("after"), std::string::npos);
}

TEST(SecretsSync, ARestoredSecretIsReadThenWrittenBackOnce) {
  CapturedLog log;
  auto keychain = std::make_shared<EventKeychain>();
  InKernel([&](rt::Scope scope, quill::kernel::TransactorPtr) -> Task<void> {
    keychain->put("AuthN", "u", "\"kept\"");
    const auto secret = co_await ChangeFuncs::change(
        [](const ChangeScope& s) { return Restored<UuidStringSecret>(s, UuidStringSecret::type(), "AuthN", "u"); });
    EXPECT_FALSE(secret->getSecret().has_value());
    auto loopBody = [keychain]() -> Task<void> { co_await SecretsFuncs::handleKeychainEntityType(keychain, UuidStringSecret::type()); };
    const rt::JobPtr loop = scope.Launch(loopBody);
    co_await ExpectEvent(*keychain, "read AuthN u");
    co_await ExpectEvent(*keychain, "write AuthN u \"kept\"");
    const auto value = co_await secret->awaitSecret();
    EXPECT_EQ(std::get<std::string>(value), "kept");
    // Stopping the loop removes nothing.
    co_await rt::CancelAndJoin(loop);
    EXPECT_TRUE(keychain->pending().empty());
  });
  const auto debug = log.messages(Level::DEBUG);
  EXPECT_EQ(debug.front(), "UuidStringSecret(serviceId=AuthN, accountId=u): found in keychain");
}

TEST(SecretsSync, MissingAndUndecodableEntriesBecomeFailuresAndAwaitSecretOrDeleteRemovesThem) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::string failure;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "TokenSecret(serviceId=S, accountId=a): not found in keychain. Message: not found"},
      {"a key the type does not declare", R"({"access":"planted-token","extra":1})", "TokenSecret(serviceId=S, accountId=a): failed to deserialize secret"},
      {"not JSON", "planted-token", "TokenSecret(serviceId=S, accountId=a): failed to deserialize secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    auto keychain = std::make_shared<EventKeychain>();
    InKernel([&](rt::Scope scope, quill::kernel::TransactorPtr) -> Task<void> {
      if (c.stored) keychain->put("S", "a", *c.stored);
      const auto secret =
          co_await ChangeFuncs::change([](const ChangeScope& s) { return Restored<TokenSecret>(s, TokenSecret::type(), "S", "a"); });
      auto loopBody = [keychain]() -> Task<void> { co_await SecretsFuncs::handleKeychainEntityType(keychain, TokenSecret::type()); };
      const rt::JobPtr loop = scope.Launch(loopBody);
      const auto state = co_await secret->awaitSecret();
      const auto* failure = std::get_if<KeychainSecretException>(&state);
      EXPECT_TRUE(failure);
      if (failure) {
        EXPECT_EQ(failure->what(), c.failure);
      }
      const auto value = co_await SecretsFuncs::awaitSecretOrDelete<Token>(secret);
      EXPECT_FALSE(value.has_value());
      EXPECT_FALSE(tendrildb::EntityFuncs::exists(*secret));
      co_await ExpectEvent(*keychain, "read S a");
      co_await ExpectEvent(*keychain, "write S a ");  // the deletion removes the entry
      co_await rt::CancelAndJoin(loop);
    });
    EXPECT_EQ(log.messages(Level::WARN), std::vector<std::string>{"Deleting secret"});
    EXPECT_EQ(log.allText().find("planted-token"), std::string::npos);
  }
}

// The wait ends on the database that first holds the value; a caller whose context still shows an
// older one (the kernel moves contexts on after its subscribers have seen a change) gets that value
// all the same, not "none".
TEST(SecretsSync, TheValueComesFromTheDatabaseThatEndedTheWaitNotFromTheCallersContext) {
  auto keychain = std::make_shared<EventKeychain>();
  InKernel([&](rt::Scope scope, quill::kernel::TransactorPtr kernel) -> Task<void> {
    keychain->put("AuthN", "u", "\"restored\"");
    const auto secret = co_await ChangeFuncs::change(
        [](const ChangeScope& s) { return Restored<UuidStringSecret>(s, UuidStringSecret::type(), "AuthN", "u"); });
    const auto older = std::make_shared<tendrildb::DbContext>(kernel->dbSource()->latest());
    std::optional<std::string> value;
    auto awaitInOlderContext = [&]() -> Task<void> {
      value = co_await SecretsFuncs::awaitSecretOrDelete<std::string>(secret);
    };
    const rt::Context olderContext(std::make_shared<tendrildb::DbContextElement>(older));
    const rt::JobPtr waiter = scope.Launch(awaitInOlderContext, rt::LaunchOptions(olderContext));
    auto loopBody = [keychain]() -> Task<void> {
      co_await SecretsFuncs::handleKeychainEntityType(keychain, UuidStringSecret::type());
    };
    const rt::JobPtr loop = scope.Launch(loopBody);
    co_await rt::Join(waiter);
    EXPECT_EQ(value, std::optional<std::string>("restored"));
    EXPECT_TRUE(tendrildb::EntityFuncs::exists(*secret));
    co_await rt::CancelAndJoin(loop);
  });
}

TEST(SecretsSync, AnUnavailableKeychainIsAskedAgainAndDeletionWhileReadingRemovesNothing) {
  CapturedLog log;
  auto keychain = std::make_shared<EventKeychain>();
  keychain->unavailableReads = 3;
  InKernel([&](rt::Scope scope, quill::kernel::TransactorPtr) -> Task<void> {
    keychain->put("AuthN", "u", "\"late\"");
    const auto secret = co_await ChangeFuncs::change(
        [](const ChangeScope& s) { return Restored<UuidStringSecret>(s, UuidStringSecret::type(), "AuthN", "u"); });
    auto loopBody = [keychain]() -> Task<void> {
      co_await SecretsFuncs::handleKeychainEntityType(keychain, UuidStringSecret::type(), milliseconds(1));
    };
    const rt::JobPtr loop = scope.Launch(loopBody);
    const auto value = co_await SecretsFuncs::awaitSecretOrDelete<std::string>(secret);
    EXPECT_EQ(value, std::optional<std::string>("late"));
    for (int i = 0; i < 4; ++i) co_await ExpectEvent(*keychain, "read AuthN u");
    co_await ExpectEvent(*keychain, "write AuthN u \"late\"");

    // A second secret whose keychain never answers, deleted while it is being read.
    keychain->unavailableReads = 1 << 30;
    const auto stuck = co_await ChangeFuncs::change(
        [](const ChangeScope& s) { return Restored<UuidStringSecret>(s, UuidStringSecret::type(), "AuthN", "stuck"); });
    co_await ExpectEvent(*keychain, "read AuthN stuck");
    co_await ChangeFuncs::change([&](const ChangeScope& s) { s.delete_(*stuck); });
    const auto gone = co_await SecretsFuncs::awaitSecretOrDelete<std::string>(stuck);
    EXPECT_FALSE(gone.has_value());
    co_await rt::CancelAndJoin(loop);
    for (const auto& event : keychain->pending()) EXPECT_EQ(event, "read AuthN stuck");
  });
  const auto info = log.messages(Level::INFO);
  ASSERT_GE(info.size(), 3u);
  EXPECT_EQ(info[0], "'UuidStringSecret(serviceId=AuthN, accountId=u)': keychain is not available. Message: locked");
  EXPECT_TRUE(log.messages(Level::WARN).empty());  // a secret deleted by another party: no warning
}

}  // namespace
}  // namespace app::keychain::testing

