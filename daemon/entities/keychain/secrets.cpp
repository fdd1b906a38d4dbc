/*
 * Defines the attributes of secret entities, the changes to their state and the wait for a
 * database that meets a condition. Values and failures go through the same setter, so a caller
 * waiting for a state is woken by either. Decoding errors are rewritten here so that their
 * messages leave out the text that was read.
 */
#include "daemon/entities/keychain/secrets.h"

#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/db_source.h"
#include "kernel/transactor/subscription.h"
#include "kernel/transactor/transactor.h"
#include "kernel/util/serialization.h"

namespace app::keychain {

using tendrildb::ChangeScopeFuncs;
using tendrildb::Indexing;

KeychainSecretEntityTypeBase::KeychainSecretEntityTypeBase(std::string ident, std::string kindName, Reify factory)
    : DurableEntityType(std::move(ident), "", std::move(factory)),
      serviceId(requiredValue<std::string>("serviceId", quill::util::serialization::StringSerializer(), Indexing::INDEXED)),
      accountId(requiredValue<std::string>("accountId", quill::util::serialization::StringSerializer())),
      state(optionalTransient<SecretStatePtr>("state")),
      kindName_(std::move(kindName)) {}

void KeychainSecret::setState(const ChangeScope& scope, SecretStatePtr newState) const {
  // A null pointer becomes nullopt, which retracts the attribute instead of storing a null state.
  ChangeScopeFuncs::set(scope, *this, type_->state, newState ? std::optional<SecretStatePtr>(std::move(newState)) : std::nullopt);
}

void KeychainSecret::setFailure(const ChangeScope& scope, std::string message, std::exception_ptr cause) const {
  setState(scope, std::make_shared<SecretFailure>(std::move(message), std::move(cause)));
}

// Both ids are read from the thread's database, so whoever needs this text after a deletion must
// take it beforehand.
std::string KeychainSecret::Text() const {
  return type_->kindName() + "(serviceId=" + serviceId() + ", accountId=" + accountId() + ")";
}

nlohmann::json detail::parseSecretJson(const std::string& text) { return nlohmann::json::parse(text); }

void detail::refuseSecretJson(const std::exception& failure) {
  // Parser messages quote what they read; only the kind of the failure is kept.
  std::string kind = "the stored value does not fit the secret's type";
  if (const auto* json = dynamic_cast<const nlohmann::json::exception*>(&failure)) {
    // The library numbers its parse errors from 101 and its type errors from 301, so 101 is
    // reported as not JSON and 302 as not fitting the type.
    kind = json->id < 200 ? "the stored value is not JSON (error " + std::to_string(json->id) + ")"
                          : "the stored value does not fit the secret's type (error " + std::to_string(json->id) + ")";
  }
  // The original exception is not attached as a cause, because its message may hold part of the
  // secret.
  throw quill::util::IllegalArgumentException("Cannot decode the secret: " + kind);
}

quill::runtime::Task<void> awaitDatabase(std::function<bool()> ready) {
  namespace rt = quill::runtime;
  const auto kernel = co_await quill::kernel::TransactorFuncs::transactor();
  const auto holds = [&ready](const quill::kernel::DbPtr& db) {
    // Binds the database for this one evaluation; the binding ends before the coroutine can
    // suspend.
    tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db));
    return ready();
  };
  // Every database after the current one, in order, until `ready` holds.
  auto waiting = [&](rt::Scope, quill::kernel::DbPtr first, rt::Channel<tendrildb::Change> changes) -> rt::Task<void> {
    // Without this check a condition that already holds would wait for the next change.
    if (holds(first)) co_return;
    while (true) {
      const tendrildb::Change change = co_await changes.Receive();
      if (holds(change.dbAfter)) co_return;
    }
  };
  // The lambdas refer to locals of this coroutine, which stay alive because it awaits the
  // subscription here.
  co_await quill::kernel::SubscriptionFuncs::subscribe(kernel, rt::kUnlimited, waiting);
}

UuidStringSecret::Type::Type()
    : KeychainSecretEntityType("com.velmora.satchel.platform.keychain.StringSecret", "UuidStringSecret",
                               quill::util::serialization::StringSerializer()),
      uuid(requiredValue<app::ids::UuidValuePtr>(
          "uuid", app::ids::UuidTextSerializer(), Indexing::UNIQUE,
          tendrildb::DefaultValue::of<app::ids::UuidValuePtr>([] { return app::ids::UuidValue::of(app::ids::Uuid::newV7()); }))) {}

const UuidStringSecret::Type& UuidStringSecret::type() {
  // Never freed: entities and the type's own factory keep raw pointers to it.
  static const auto* type = new Type();
  return *type;
}

}  // namespace app::keychain
