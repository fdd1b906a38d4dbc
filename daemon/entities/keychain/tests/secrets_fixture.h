#pragma once
// A kernel with the secret kinds registered, a keychain that reports every call as an event, and
// captured log records.

#include "applib/logger/recording_logger.h"
#include "daemon/entities/domain/environments.h"
#include "daemon/entities/testsupport/entities_test_support.h"
#include "daemon/entities/testsupport/kernel_test_support.h"
#include "daemon/entities/keychain/secrets_sync.h"
#include "kernel/rete/service/rete_funcs.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/transactor.h"

#include <gtest/gtest.h>

#include <deque>

namespace app::keychain::testing {

namespace rt = quill::runtime;
using quill::kernel::ChangeFuncs;
using rt::Task;
using app::entities::testing::CapturedLog;

// A record-valued kind: a value with a declared key, so that undeclared keys can be refused.
struct Token {
  std::string access;
};
class TokenSerializer final : public tendrildb::Serializer<Token> {
 public:
  quill::util::serialization::SerialDescriptor GetDescriptor() const override { return {"test.Token", "CLASS"}; }
  void Serialize(nlohmann::json& out, const Token& t) const override { out = nlohmann::json{{"access", t.access}}; }
  Token Deserialize(const nlohmann::json& in) const override {
    quill::util::serialization::JsonConfig().CheckKeys(in, {"access"});  // undeclared keys refused
    return Token{in.at("access").get<std::string>()};
  }
};
class TokenSecret final : public TypedKeychainSecret<Token> {
 public:
  using TypedKeychainSecret::TypedKeychainSecret;
  using Type = KeychainSecretEntityType<TokenSecret, Token>;
  static const Type& type() {
    static const auto* t = new Type("test.TokenSecret", "TokenSecret", std::make_shared<TokenSerializer>());
    return *t;
  }
};

// The secrets' loops run inside the rete, as in the daemon.
template <class F>
void InKernel(F body) {
  auto registerTypes = [](const ChangeScope& scope) {
    scope.registerMixin(quill::kernel::Durable());
    scope.register_(UuidStringSecret::type());
    scope.register_(TokenSecret::type());
  };
  app::entities::testing::InReteKernelWith(registerTypes, body, {.uniqueAttributes = false, .durableMixin = false});
}

// An in-memory keychain whose every call is also an event ("read s a", "write s a v"); reads can be
// made to answer Unavailable a number of times first.
class EventKeychain final : public Keychain {
 public:
  Task<LookupResult> read(std::string serviceId, std::string accountId) override {
    events_.TrySend("read " + serviceId + " " + accountId);
    if (unavailableReads > 0) {
      --unavailableReads;
      co_return Unavailable{"locked"};
    }
    std::lock_guard lock(mutex_);
    const auto found = entries_.find({serviceId, accountId});
    if (found == entries_.end()) co_return NotFound{"not found"};
    co_return Found{found->second};
  }
  Task<void> write(std::string serviceId, std::string accountId, std::string value) override {
    put(serviceId, accountId, value);
    events_.TrySend("write " + serviceId + " " + accountId + " " + value);
    co_return;
  }
  void put(const std::string& serviceId, const std::string& accountId, const std::string& value) {
    std::lock_guard lock(mutex_);
    if (value.empty()) {
      entries_.erase({serviceId, accountId});
    } else {
      entries_[{serviceId, accountId}] = value;
    }
  }
  Task<std::string> next() { co_return co_await events_.Receive(); }
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    for (auto e = events_.TryReceive(); e.IsSuccess(); e = events_.TryReceive()) out.push_back(e.Value());
    return out;
  }

  std::atomic<int> unavailableReads{0};

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  rt::Channel<std::string> events_{rt::kUnlimited};
};

// Waits for the keychain's next call and compares it.
inline Task<void> ExpectEvent(EventKeychain& keychain, const char* expected) {
  const std::string got = co_await keychain.next();
  EXPECT_EQ(got, expected);
}

// A secret as the snapshot brings it back: identity without a state.
template <class E>
std::shared_ptr<const E> Restored(const ChangeScope& s, const KeychainSecretEntityTypeBase& type, const std::string& service,
                                  const std::string& account) {
  return std::static_pointer_cast<const E>(type.new_(s, [&](tendrildb::EntityBuilder::Target& b) {
    b.set(quill::kernel::Durable().StorageKeyAttr, std::optional<quill::kernel::StorageKeyPtr>(app::environments::daemonStorageKey()));
    b.set(type.serviceId, service);
    b.set(type.accountId, account);
  }));
}

}  // namespace app::keychain::testing
