#include "daemon/entities/keychain/secrets_sync.h"

#include "applib/logger/logger.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/subscription.h"
#include "kernel/transactor/transactor.h"

#include <map>
#include <unordered_map>

namespace app::keychain {

namespace rt = quill::runtime;
using quill::kernel::ChangeFuncs;
using rt::Task;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("secrets");
  return logger;
}

// The cancellation a watcher gets when its secret entity is deleted; it says whether the secret had a
// state by then (its value was known, or known to be unobtainable), which is when reading was over.
class SecretEntityGoneException final : public rt::CancellationException {
 public:
  explicit SecretEntityGoneException(bool hadState)
      : rt::CancellationException("The secret entity was deleted"), hadState(hadState) {}
  bool hadState;
};

// True when the secret was deleted after its reading was over.
bool removesEntry(const std::exception_ptr& failure) {
  const auto* gone = quill::util::FindCause<SecretEntityGoneException>(failure);
  return gone && gone->hadState;
}

// Every secret of the type in `db`, with its current state.
std::map<EID, SecretStatePtr> statesIn(const quill::kernel::DbPtr& db, const KeychainSecretEntityTypeBase& type,
                                                   std::map<EID, KeychainSecretPtr>* entities = nullptr) {
  tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db));
  std::map<EID, SecretStatePtr> out;
  for (const auto& entity : type.all()) {
    const auto secret = std::static_pointer_cast<const KeychainSecret>(entity);
    out[secret->eid()] = secret->state();
    if (entities) (*entities)[secret->eid()] = secret;
  }
  return out;
}

// One secret's watcher: reads when the state is absent, then writes each new Value it is handed.
class SecretWatcher {
 public:
  SecretWatcher(KeychainPtr keychain, KeychainSecretPtr secret, std::chrono::milliseconds retryDelay)
      : keychain_(std::move(keychain)), secret_(std::move(secret)), retryDelay_(retryDelay), states_(rt::kUnlimited) {}

  // Hands over a state the loop saw assigned.
  void offer(SecretStatePtr state) { states_.TrySend(std::move(state)); }

  Task<void> run(bool stateAbsent) {
    // Taken once: they serve the removal after the entity is gone.
    const std::string text = secret_->Text();
    const std::string serviceId = secret_->serviceId();
    const std::string accountId = secret_->accountId();
    std::exception_ptr ended;
    try {
      if (stateAbsent) co_await SecretsFuncs::readSecretFromKeychain(keychain_, secret_, retryDelay_);
      while (true) {
        SecretStatePtr state = co_await states_.Receive();
        for (auto newer = states_.TryReceive(); newer.IsSuccess(); newer = states_.TryReceive()) state = std::move(newer.Value());
        if (!state->isValue()) continue;  // a Failure leaves the keychain as it is
        const std::string encoded = secret_->secretType().encode(*state);
        log()->debug(text + ": writing to keychain");
        co_await keychain_->write(serviceId, accountId, encoded);
      }
    } catch (...) {
      ended = std::current_exception();
    }
    if (removesEntry(ended)) {
      auto remove = [&]() -> Task<void> {
        log()->debug(text + ": removing from keychain");
        const std::string removal;
        co_await keychain_->write(serviceId, accountId, removal);
      };
      const rt::JobPtr nonCancellable = rt::NonCancellable();
      co_await rt::WithContext(nonCancellable, remove);
    }
    std::rethrow_exception(ended);
  }

 private:
  KeychainPtr keychain_;
  KeychainSecretPtr secret_;
  std::chrono::milliseconds retryDelay_;
  rt::Channel<SecretStatePtr> states_;
};

struct Watched {
  std::shared_ptr<SecretWatcher> watcher;
  rt::JobPtr job;
  SecretStatePtr lastState;  // held, so that its address is not reused while compared
};

}  // namespace

Task<void> SecretsFuncs::handleKeychainEntityType(KeychainPtr keychain, const KeychainSecretEntityTypeBase& entityType,
                                                  std::chrono::milliseconds retryDelay) {
  const auto kernel = co_await quill::kernel::TransactorFuncs::transactor();
  // Every change is looked at, so that no assignment of a state is missed.
  auto subscriber = [&](rt::Scope, quill::kernel::DbPtr first, rt::Channel<tendrildb::Change> changes) -> Task<void> {
    co_await rt::SupervisorScope([&](rt::Scope watchers) -> Task<void> {
      std::unordered_map<EID, Watched> watched;
      auto follow = [&](const quill::kernel::DbPtr& db) {
        std::map<EID, KeychainSecretPtr> entities;
        const auto states = statesIn(db, entityType, &entities);
        for (auto it = watched.begin(); it != watched.end();) {
          if (states.contains(it->first)) {
            ++it;
            continue;
          }
          const bool hadState = it->second.lastState != nullptr;
          it->second.job->CancelWith(std::make_exception_ptr(SecretEntityGoneException(hadState)));
          it = watched.erase(it);
        }
        for (const auto& [eid, state] : states) {
          auto found = watched.find(eid);
          if (found == watched.end()) {
            auto watcher = std::make_shared<SecretWatcher>(keychain, entities.at(eid), retryDelay);
            const bool absent = state == nullptr;
            auto body = [watcher, absent]() -> Task<void> { co_await watcher->run(absent); };
            found = watched.emplace(eid, Watched{watcher, watchers.Launch(body), nullptr}).first;
          }
          if (state && state != found->second.lastState) found->second.watcher->offer(state);
          found->second.lastState = state;
        }
      };
      follow(first);
      while (true) {
        const tendrildb::Change change = co_await changes.Receive();
        follow(change.dbAfter);
      }
    });
  };
  co_await quill::kernel::SubscriptionFuncs::subscribe(kernel, rt::kUnlimited, subscriber);
  throw quill::util::IllegalStateException("unreachable");
}

Task<void> SecretsFuncs::readSecretFromKeychain(KeychainPtr keychain, KeychainSecretPtr secret, std::chrono::milliseconds retryDelay) {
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
      } catch (...) {
        next = std::make_shared<SecretFailure>(text + ": failed to deserialize secret", std::current_exception());
      }
    } else if (const auto* notFound = std::get_if<NotFound>(&result)) {
      next = std::make_shared<SecretFailure>(text + ": not found in keychain. Message: " + notFound->message, nullptr);
    } else {
      log()->info("'" + text + "': keychain is not available. Message: " + std::get<Unavailable>(result).message);
      co_await rt::Delay(retryDelay);
      continue;
    }
    co_await ChangeFuncs::change([&](const ChangeScope& scope) {
      if (tendrildb::EntityFuncs::exists(*secret)) secret->setState(scope, next);
    });
    co_return;
  }
}

Task<bool> SecretsFuncs::awaitStateOrDeletion(const KeychainSecret& secret) {
  bool present = false;
  std::function<bool()> ready = [&] {
    present = tendrildb::EntityFuncs::exists(secret);
    return !present || secret.state() != nullptr;
  };
  co_await awaitDatabase(ready);
  co_return present;
}

Task<void> SecretsFuncs::deleteSecret(const KeychainSecretException& reason, KeychainSecretPtr secret) {
  log()->warn("Deleting secret", std::make_exception_ptr(reason));
  co_await ChangeFuncs::change([&](const ChangeScope& scope) {
    if (tendrildb::EntityFuncs::exists(*secret)) scope.delete_(*secret);
  });
}

}  // namespace app::keychain
