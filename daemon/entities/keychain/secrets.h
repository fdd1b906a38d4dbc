#pragma once
// Secret entities: their identity (service id, account id, and the durable uid and storage key) is
// saved in the snapshot; their value is the transient "state", kept in the operating system's
// keychain and never in the snapshot. Kinds are declared on KeychainSecretEntityType.

#include "daemon/entities/ids/typed_ids.h"
#include "kernel/durable/durable.h"
#include "kernel/runtime/runtime.h"
#include "kernel/tendrildb/change.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace app::keychain {

using tendrildb::ChangeScope;
using tendrildb::EID;

// The error of a secret that cannot be obtained.
QUILL_DECLARE_ERROR(KeychainSecretException, quill::util::IllegalStateException);

// A secret's state. States compare by identity: every assignment is a change of its own.
class KeychainSecretState : public tendrildb::ValueObject {
 public:
  virtual bool isValue() const = 0;
};
using SecretStatePtr = std::shared_ptr<const KeychainSecretState>;

template <class V>
class SecretValue final : public KeychainSecretState {
 public:
  explicit SecretValue(V value) : value(std::move(value)) {}
  const V value;
  bool isValue() const override { return true; }
  std::string Text() const override { return "Value(value=****)"; }
};

class SecretFailure final : public KeychainSecretState {
 public:
  SecretFailure(std::string message, std::exception_ptr cause) : message(std::move(message)), cause(std::move(cause)) {}
  const std::string message;
  const std::exception_ptr cause;
  bool isValue() const override { return false; }
  std::string Text() const override { return "Failure(message=" + message + ")"; }
  KeychainSecretException exception() const { return KeychainSecretException(message, cause); }
};

// The value of a known secret, or why it cannot be had.
template <class V>
using SecretResult = std::variant<V, KeychainSecretException>;

// The part of a secret kind's type that does not depend on its value type.
class KeychainSecretEntityTypeBase : public quill::kernel::DurableEntityType {
 public:
  KeychainSecretEntityTypeBase(std::string ident, std::string kindName, Reify factory);

  const tendrildb::RequiredAttr<std::string>& serviceId;
  const tendrildb::RequiredAttr<std::string>& accountId;
  const tendrildb::OptionalAttr<SecretStatePtr>& state;

  // The name of the kind in the secrets' text form ("UuidStringSecret").
  const std::string& kindName() const { return kindName_; }
  // The keychain text of a Value state: the value's JSON, compact.
  virtual std::string encode(const KeychainSecretState& value) const = 0;
  // A new Value state of the text; a text that is not the value type's JSON fails with
  // IllegalArgumentException, whose message never quotes the text.
  virtual SecretStatePtr decode(const std::string& text) const = 0;

 private:
  std::string kindName_;
};

// A secret entity of some kind. Reads use the thread's database.
class KeychainSecret : public tendrildb::Entity {
 public:
  KeychainSecret(EID eid, const KeychainSecretEntityTypeBase& type) : eid_(eid), type_(&type) {}
  EID eid() const override { return eid_; }
  const KeychainSecretEntityTypeBase& secretType() const { return *type_; }

  std::string serviceId() const { return type_->serviceId.getValue(*this); }
  std::string accountId() const { return type_->accountId.getValue(*this); }
  SecretStatePtr state() const { return type_->state.getValue(*this).value_or(nullptr); }
  // None retracts the state.
  void setState(const ChangeScope& scope, SecretStatePtr state) const;
  void setFailure(const ChangeScope& scope, std::string message, std::exception_ptr cause) const;

  // "<kind>(serviceId=<service id>, accountId=<account id>)": never the value.
  std::string Text() const override;

 private:
  EID eid_;
  const KeychainSecretEntityTypeBase* type_;
};
using KeychainSecretPtr = std::shared_ptr<const KeychainSecret>;

// Waits, re-evaluating on every new database of the context's source, until `ready` holds.
quill::runtime::Task<void> awaitDatabase(std::function<bool()> ready);

template <class V>
class TypedKeychainSecret : public KeychainSecret {
 public:
  using KeychainSecret::KeychainSecret;
  void setSecret(const ChangeScope& scope, V value) const { setState(scope, std::make_shared<SecretValue<V>>(std::move(value))); }
  // None while the state is absent.
  std::optional<SecretResult<V>> getSecret() const { return resultOf(state()); }
  // What a state of this kind stands for; none for no state.
  static std::optional<SecretResult<V>> resultOf(const SecretStatePtr& state) {
    if (!state) return std::nullopt;
    if (const auto* value = dynamic_cast<const SecretValue<V>*>(state.get())) return SecretResult<V>(value->value);
    return SecretResult<V>(static_cast<const SecretFailure&>(*state).exception());
  }
  // Waits without a time limit for a state.
  quill::runtime::Task<SecretResult<V>> awaitSecret() const {
    std::optional<SecretResult<V>> result;
    std::function<bool()> ready = [&] {
      result = getSecret();
      return result.has_value();
    };
    co_await awaitDatabase(ready);
    co_return std::move(*result);
  }
};

// A secret kind over its entity class E (a TypedKeychainSecret<V>) and its value type V.
template <class E, class V>
class KeychainSecretEntityType : public KeychainSecretEntityTypeBase {
 public:
  KeychainSecretEntityType(std::string ident, std::string kindName, std::shared_ptr<const tendrildb::Serializer<V>> serializer)
      : KeychainSecretEntityTypeBase(std::move(ident), std::move(kindName), [this](EID e) -> std::shared_ptr<const tendrildb::Entity> {
          return std::make_shared<E>(e, *this);
        }),
        serializer_(std::move(serializer)) {}

  const std::shared_ptr<const tendrildb::Serializer<V>>& serializer() const { return serializer_; }

  // Creates a secret whose state is a Value from the start.
  std::shared_ptr<const E> new_(const ChangeScope& scope, const quill::kernel::StorageKeyPtr& storageKey, const std::string& service,
                                const std::string& account, V secretValue) const {
    const auto created = tendrildb::EntityType::new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
      b.set(quill::kernel::Durable().StorageKeyAttr, std::optional<quill::kernel::StorageKeyPtr>(storageKey));
      b.set(serviceId, service);
      b.set(accountId, account);
      b.set(state, std::optional<SecretStatePtr>(std::make_shared<SecretValue<V>>(std::move(secretValue))));
    });
    return std::static_pointer_cast<const E>(created);
  }

  std::string encode(const KeychainSecretState& value) const override;
  SecretStatePtr decode(const std::string& text) const override;

 private:
  std::shared_ptr<const tendrildb::Serializer<V>> serializer_;
};

namespace detail {
nlohmann::json parseSecretJson(const std::string& text);
[[noreturn]] void refuseSecretJson(const std::exception& failure);
}  // namespace detail

template <class E, class V>
std::string KeychainSecretEntityType<E, V>::encode(const KeychainSecretState& value) const {
  nlohmann::json out;
  serializer_->Serialize(out, dynamic_cast<const SecretValue<V>&>(value).value);
  return out.dump();
}

template <class E, class V>
SecretStatePtr KeychainSecretEntityType<E, V>::decode(const std::string& text) const {
  try {
    return std::make_shared<SecretValue<V>>(serializer_->Deserialize(detail::parseSecretJson(text)));
  } catch (const nlohmann::json::exception& e) {
    detail::refuseSecretJson(e);
  } catch (const quill::util::IllegalArgumentException& e) {
    detail::refuseSecretJson(e);
  } catch (const quill::util::TypeErrorException& e) {
    detail::refuseSecretJson(e);
  } catch (const quill::util::MissingValueException& e) {
    detail::refuseSecretJson(e);
  }
}

// The generic kind of the daemon: a string secret under a UUID of its own. The keychain holds the
// value as a JSON string literal.
class UuidStringSecret final : public TypedKeychainSecret<std::string> {
 public:
  using TypedKeychainSecret::TypedKeychainSecret;

  class Type final : public KeychainSecretEntityType<UuidStringSecret, std::string> {
   public:
    Type();
    // "uuid": required and unique; a fresh version 7 UUID unless the creator gives one.
    const tendrildb::RequiredAttr<app::ids::UuidValuePtr>& uuid;
  };
  // "com.velmora.satchel.platform.keychain.StringSecret"
  static const Type& type();

  app::ids::Uuid id() const { return type().uuid.getValue(*this)->value; }
};

}  // namespace app::keychain
