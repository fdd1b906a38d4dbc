// Secret entities kept in step with gnome-keyring through the daemon keychain and the libsecret back
// end, on a private session bus, seen from outside with secret-tool: a new secret reaches the
// keychain, a secret restored from the snapshot is read from it, a deleted one leaves it.

#include "daemon/core/keychain/keychain.h"
#include "daemon/entities/backends/libsecret_backend.h"
#include "daemon/entities/backends/tests/session_bus.h"
#include "daemon/entities/domain/environments.h"
#include "daemon/entities/keychain/secrets_sync.h"
#include "daemon/entities/testsupport/kernel_test_support.h"
#include "kernel/rete/service/rete_funcs.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/transactor.h"

#include <gtest/gtest.h>

namespace app::daemon::keychain {
namespace {

namespace rt = quill::runtime;
using app::keychain::UuidStringSecret;
using app::keychain::testing::PrivateSessionBus;
using app::keychain::testing::RunCommand;
using quill::kernel::ChangeFuncs;
using rt::Task;
using tendrildb::ChangeScope;

// Forwards to the daemon keychain and reports each finished write.
class Observed final : public app::keychain::Keychain {
 public:
  explicit Observed(std::shared_ptr<app::keychain::Keychain> inner) : inner_(std::move(inner)) {}
  Task<app::keychain::LookupResult> read(std::string serviceId, std::string accountId) override {
    co_return co_await inner_->read(std::move(serviceId), std::move(accountId));
  }
  Task<void> write(std::string serviceId, std::string accountId, std::string value) override {
    const std::string event = accountId + (value.empty() ? " removed" : " written");
    co_await inner_->write(std::move(serviceId), std::move(accountId), std::move(value));
    writes.TrySend(event);
  }
  rt::Channel<std::string> writes{rt::kUnlimited};

 private:
  std::shared_ptr<app::keychain::Keychain> inner_;
};

std::string Lookup(const std::string& account) {
  return RunCommand("secret-tool lookup server 'Velmora: sessions' user " + account).out;
}

TEST(KeychainSynchronisation, BothDirectionsWithLibsecret) {
  PrivateSessionBus bus;
  const auto backend = app::keychain::LinuxLibsecretKeychainBackend::tryCreate();
  ASSERT_TRUE(backend->isAvailable());
  auto keychain = std::make_shared<Observed>(std::make_shared<DaemonKeychain>(backend));
  // Put into the keychain from outside, as an earlier run of the daemon would have left it.
  ASSERT_EQ(RunCommand("printf '\"from-before\"' | secret-tool store --label=x server 'Velmora: sessions' user restored").status, 0);

  auto registerTypes = [](const ChangeScope& scope) {
    scope.registerMixin(quill::kernel::Durable());
    scope.register_(UuidStringSecret::type());
  };
  auto body = [&](rt::Scope scope) -> Task<void> {
    const auto loop = KeychainFuncs::handleKeychainSecrets(scope, keychain, UuidStringSecret::type());
    const auto created = co_await ChangeFuncs::change([](const ChangeScope& s) {
      return UuidStringSecret::type().new_(s, app::environments::daemonStorageKey(), "sessions", "created", "new value");
    });
    std::string event = co_await keychain->writes.Receive();
    EXPECT_EQ(event, "created written");
    EXPECT_EQ(Lookup("created"), "\"new value\"");

    const auto restored = co_await ChangeFuncs::change([](const ChangeScope& s) {
      const auto& t = UuidStringSecret::type();
      return std::static_pointer_cast<const UuidStringSecret>(t.tendrildb::EntityType::new_(s, [&](tendrildb::EntityBuilder::Target& b) {
        b.set(t.serviceId, "sessions");
        b.set(t.accountId, "restored");
      }));
    });
    const auto value = co_await app::keychain::SecretsFuncs::awaitSecretOrDelete<std::string>(restored);
    EXPECT_EQ(value, std::optional<std::string>("from-before"));
    event = co_await keychain->writes.Receive();
    EXPECT_EQ(event, "restored written");  // written back once

    co_await ChangeFuncs::change([&](const ChangeScope& s) { s.delete_(*created); });
    event = co_await keychain->writes.Receive();
    EXPECT_EQ(event, "created removed");
    EXPECT_NE(RunCommand("secret-tool lookup server 'Velmora: sessions' user created").status, 0);
    EXPECT_EQ(Lookup("restored"), "\"from-before\"");
    co_await rt::CancelAndJoin(loop);
  };
  app::entities::testing::InReteKernelWith(registerTypes, body, {.uniqueAttributes = false, .durableMixin = false});
}

}  // namespace
}  // namespace app::daemon::keychain
