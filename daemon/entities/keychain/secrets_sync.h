#pragma once
// Keeps secret entities in step with a keychain: for every secret of a kind (a rete match) one watcher
// reads the value when the secret came back from the snapshot without one, writes every new value,
// and removes the entry when the secret is deleted. Stopping the loop removes nothing. The loops run
// inside the rete.

#include "daemon/entities/keychain/keychain.h"
#include "daemon/entities/keychain/secrets.h"
#include "kernel/transactor/interfaces.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace app::keychain {

// Delay between attempts while the keychain is not available.
inline constexpr std::chrono::milliseconds kKeychainRetryDelay{10000};

struct SecretsFuncs {
  // Runs until cancelled: one watcher per secret entity of the type, existing ones and new ones.
  static quill::runtime::Task<void> handleKeychainEntityType(KeychainPtr keychain, const KeychainSecretEntityTypeBase& entityType,
                                                             std::chrono::milliseconds retryDelay = kKeychainRetryDelay);

  // Loads the secret's value into its state: a Value when the keychain has a decodable one, else a
  // Failure; tries again after `retryDelay` while the keychain is unavailable. `stateSet` turns true
  // in the change that sets the state.
  static quill::runtime::Task<void> readSecretFromKeychain(KeychainPtr keychain, KeychainSecretPtr secret,
                                                           std::chrono::milliseconds retryDelay = kKeychainRetryDelay,
                                                           std::shared_ptr<std::atomic<bool>> stateSet = nullptr);

  // Writes each state the secret is given that is a Value (every assignment, also of an equal value)
  // until the secret is deleted, then removes its entry; never returns normally.
  static quill::runtime::Task<void> writeSecretToKeychain(KeychainPtr keychain, KeychainSecretPtr secret);

  // The secret's value, or none: a secret whose value cannot be had is deleted (which removes its
  // keychain entry), and a secret deleted meanwhile gives none.
  template <class V>
  static quill::runtime::Task<std::optional<V>> awaitSecretOrDelete(std::shared_ptr<const TypedKeychainSecret<V>> secret);

 private:
  static quill::runtime::Task<void> writeSecretToKeychain(KeychainPtr keychain, KeychainSecretPtr secret,
                                                          quill::kernel::TransactorPtr kernel, std::string text, std::string serviceId,
                                                          std::string accountId);
  // Writes the empty value (which deletes the entry), also in a task being cancelled.
  static quill::runtime::Task<void> removeFromKeychain(Keychain& keychain, std::string text, std::string serviceId,
                                                       std::string accountId);
  // The secret's first state, as the database that first held one has it; null when the secret is gone
  // first. The caller's own database context may not show that database yet when the wait ends.
  static quill::runtime::Task<SecretStatePtr> awaitStateOrDeletion(const KeychainSecret& secret);
  static quill::runtime::Task<void> deleteSecret(const KeychainSecretException& reason, KeychainSecretPtr secret);
};

template <class V>
quill::runtime::Task<std::optional<V>> SecretsFuncs::awaitSecretOrDelete(std::shared_ptr<const TypedKeychainSecret<V>> secret) {
  auto result = TypedKeychainSecret<V>::resultOf(co_await awaitStateOrDeletion(*secret));
  if (!result) co_return std::nullopt;
  if (auto* value = std::get_if<V>(&*result)) co_return std::move(*value);
  const KeychainSecretPtr asSecret = secret;
  co_await deleteSecret(std::get<KeychainSecretException>(*result), asSecret);
  co_return std::nullopt;
}

}  // namespace app::keychain
