#include "daemon/entities/keychain/secrets_sync.h"

#include "applib/logger/logger.h"
#include "kernel/rete/queries.h"
#include "kernel/rete/service/rete_funcs.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/transactor.h"

#include <atomic>
#include <functional>

namespace app::keychain {

namespace rt = quill::runtime;
namespace rete = quill::kernel::rete;
using quill::kernel::ChangeFuncs;
using rt::Task;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("secrets");
  return logger;
}

// A state as a match value: compared and hashed by identity, so that every assignment is a match of
// its own; its text never shows the value.
struct StateIdentity {
  SecretStatePtr state;
  bool operator==(const StateIdentity& other) const { return state == other.state; }
  int32_t Hash() const { return static_cast<int32_t>(std::hash<const void*>()(state.get())); }
  std::string Text() const { return state ? state->Text() : "null"; }
};

// Whether the secret is gone from the kernel's latest database: what tells its deletion apart from
// the end of its loop, whichever cancellation reached the watcher first.
bool deletedFromKernel(const quill::kernel::TransactorPtr& kernel, const KeychainSecret& secret) {
  tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(kernel->dbSource()->latest()));
  return !tendrildb::EntityFuncs::exists(secret);
}

}  // namespace

Task<void> SecretsFuncs::handleKeychainEntityType(KeychainPtr keychain, const KeychainSecretEntityTypeBase& entityType,
                                                  std::chrono::milliseconds retryDelay) {
  const quill::kernel::TransactorPtr kernel = co_await quill::kernel::TransactorFuncs::transactor();
  auto watch = [keychain, retryDelay, kernel](rt::Scope, tendrildb::EntityPtr entity) -> Task<void> {
    const auto secret = std::static_pointer_cast<const KeychainSecret>(entity);
    // Taken once: they serve the removal after the entity is gone.
    const std::string text = secret->Text();
    const std::string serviceId = secret->serviceId();
    const std::string accountId = secret->accountId();
    if (!secret->state()) {
      // A secret deleted once its state was set (say by awaitSecretOrDelete, which the new state
      // wakes) still has its entry removed, even before the writer below has started.
      const auto stateSet = std::make_shared<std::atomic<bool>>(false);
      std::exception_ptr failure;
      try {
        co_await readSecretFromKeychain(keychain, secret, retryDelay, stateSet);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (*stateSet && deletedFromKernel(kernel, *secret)) co_await removeFromKeychain(*keychain, text, serviceId, accountId);
        std::rethrow_exception(failure);
      }
    }
    co_await writeSecretToKeychain(keychain, secret, kernel, text, serviceId, accountId);
  };
  const auto secrets = rete::QueriesFuncs::each(entityType);
  co_await rete::ReteFuncs::launchOnEach(secrets, watch);
  throw quill::util::IllegalStateException("unreachable");
}

Task<void> SecretsFuncs::writeSecretToKeychain(KeychainPtr keychain, KeychainSecretPtr secret) {
  // Taken once: they serve the removal after the entity is gone.
  const quill::kernel::TransactorPtr kernel = co_await quill::kernel::TransactorFuncs::transactor();
  co_await writeSecretToKeychain(keychain, secret, kernel, secret->Text(), secret->serviceId(), secret->accountId());
}

Task<void> SecretsFuncs::writeSecretToKeychain(KeychainPtr keychain, KeychainSecretPtr secret, quill::kernel::TransactorPtr kernel,
                                               std::string text, std::string serviceId, std::string accountId) {
  auto write = [keychain, secret, text, serviceId, accountId](rt::Scope, StateIdentity current) -> Task<void> {
    if (!current.state->isValue()) co_return;  // a Failure leaves the keychain as it is
    const std::string encoded = secret->secretType().encode(*current.state);
    log()->debug(text + ": writing to keychain");
    co_await keychain->write(serviceId, accountId, encoded);
  };
  // A deleted secret has no state left to read.
  const auto current = rete::QueriesFuncs::query(
      [secret] { return StateIdentity{tendrildb::EntityFuncs::exists(*secret) ? secret->state() : nullptr}; });
  const auto states = rete::QueriesFuncs::filter(current, [](const StateIdentity& state) { return state.state != nullptr; });
  std::exception_ptr ended;
  try {
    co_await rete::ReteFuncs::launchOnEach(states, write);
  } catch (...) {
    ended = std::current_exception();
  }
  if (!ended) throw quill::util::IllegalStateException("unreachable");
  if (deletedFromKernel(kernel, *secret)) co_await removeFromKeychain(*keychain, text, serviceId, accountId);
  std::rethrow_exception(ended);
}

Task<void> SecretsFuncs::removeFromKeychain(Keychain& keychain, std::string text, std::string serviceId, std::string accountId) {
  auto remove = [&]() -> Task<void> {
    log()->debug(text + ": removing from keychain");
    const std::string removal;
    co_await keychain.write(serviceId, accountId, removal);
  };
  const rt::JobPtr nonCancellable = rt::NonCancellable();
  co_await rt::WithContext(nonCancellable, remove);
}

Task<void> SecretsFuncs::readSecretFromKeychain(KeychainPtr keychain, KeychainSecretPtr secret, std::chrono::milliseconds retryDelay,
                                                std::shared_ptr<std::atomic<bool>> stateSet) {
  const std::string text = secret->Text();
  const std::string serviceId = secret->serviceId();
  const std::string accountId = secret->accountId();
  while (true) {
    const LookupResult result = co_await keychain->read(serviceId, accountId);
    SecretStatePtr next;
    if (const auto* found = std::get_if<Found>(&result)) {
      log()->debug(text + ": found in keychain");
      try {
        next = secret->secretType().decode(found->value);
      } catch (...) {  // a decode does not wait, so no cancellation comes from it
        next = std::make_shared<SecretFailure>(text + ": failed to deserialize secret", std::current_exception());
      }
    } else if (const auto* notFound = std::get_if<NotFound>(&result)) {
      next = std::make_shared<SecretFailure>(text + ": not found in keychain. Message: " + notFound->message, nullptr);
    } else {
      log()->info("'" + text + "': keychain is not available. Message: " + std::get<Unavailable>(result).message);
      co_await rt::Delay(retryDelay);
      continue;
    }
    auto store = [secret, next, stateSet](const ChangeScope& scope) {
      if (!tendrildb::EntityFuncs::exists(*secret)) return;
      secret->setState(scope, next);
      if (stateSet) *stateSet = true;
    };
    co_await ChangeFuncs::change(store);
    co_return;
  }
}

Task<SecretStatePtr> SecretsFuncs::awaitStateOrDeletion(const KeychainSecret& secret) {
  SecretStatePtr seen;
  std::function<bool()> ready = [&] {
    if (!tendrildb::EntityFuncs::exists(secret)) return true;
    seen = secret.state();
    return seen != nullptr;
  };
  co_await awaitDatabase(ready);
  co_return seen;
}

Task<void> SecretsFuncs::deleteSecret(const KeychainSecretException& reason, KeychainSecretPtr secret) {
  log()->warn("Deleting secret", std::make_exception_ptr(reason));
  co_await ChangeFuncs::change([&](const ChangeScope& scope) {
    if (tendrildb::EntityFuncs::exists(*secret)) scope.delete_(*secret);
  });
}

}  // namespace app::keychain
