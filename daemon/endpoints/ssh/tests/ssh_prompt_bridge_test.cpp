// The prompt bridge against real collectors of its event stream, and the pure conversions it uses.

#include "daemon/endpoints/ssh/conversions.h"
#include "daemon/endpoints/ssh/prompt_bridge.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::ssh {
namespace {

namespace rt = quill::runtime;
namespace pa = ws::prompt_answer;
namespace pe = ws::prompt_event;

// A collector of the bridge's events, started and ready before the test goes on.
// Named first: GCC 12 mishandles class temporaries inside a co_await operand.
#define ANSWER(id, ...)                                       \
  do {                                                        \
    ws::PromptResponse response_{id, __VA_ARGS__};            \
    co_await bridge->processResponse(std::move(response_));   \
  } while (false)

struct Subscriber {
  rt::Channel<ws::PromptEvent> received{rt::kUnlimited};
  rt::JobPtr job;
  Subscriber(const rt::Scope& scope, const std::shared_ptr<WebSocketPromptHandler>& bridge) {
    auto events = bridge->getSshEvents();
    auto sink = received;
    job = scope.Launch(
        [events, sink]() -> rt::Task<void> { co_await events.Collect([&](ws::PromptEvent e) -> rt::Task<void> { co_await sink.Send(std::move(e)); }); },
        rt::Start::kUndispatched);
  }
  rt::Task<ws::PromptEvent> next() { co_return co_await received.Receive(); }
};

// Runs body(scope); the scope's remaining collectors are cancelled when it returns.
template <class F>
void run(F body) {
  try {
    rt::RunBlocking(
      [&]() -> rt::Task<void> {
        co_await rt::CoroutineScope([&](rt::Scope scope) -> rt::Task<void> {
          co_await body(scope);
          scope.job()->Cancel();
        });
      },
      rt::Context(rt::dispatchers::Default()));
  } catch (const rt::CancellationException&) {
  }
}

std::string promptIdOf(const ws::PromptEvent& event) {
  const auto& request = std::get<pe::PromptRequestEvent>(event).request;
  return std::visit([](const auto& r) { return r.promptId; }, request);
}

os::SshPrompt password() { return os::ssh_prompt::Password{"me@box's password: ", "me@box"}; }

TEST(SshPromptBridge, FirstAnswerWinsAndALateOneChangesNothing) {
  auto bridge = std::make_shared<WebSocketPromptHandler>();
  std::optional<os::AuthAnswer> result;
  run([&](rt::Scope scope) -> rt::Task<void> {
    Subscriber subscriber(scope, bridge);
    auto asked = scope.Async([&]() -> rt::Task<os::AuthAnswer> { std::string id = "s1";
      os::SshPrompt prompt = password();
      co_return co_await bridge->handleAuth(std::move(id), std::move(prompt)); });
    const ws::PromptEvent request = co_await subscriber.next();
    EXPECT_EQ(promptIdOf(request), "s1");
    EXPECT_TRUE(std::holds_alternative<ws::prompt_request::PasswordPrompt>(std::get<pe::PromptRequestEvent>(request).request));
    ANSWER("s1", pa::AuthAnswer{"answer", std::nullopt});
    ANSWER("s1", pa::AuthAnswer{"cancel", std::nullopt});
    ANSWER("never-asked", pa::AuthAnswer{"answer", "x"});
    result = co_await asked.Await();
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, os::AuthAnswer(os::auth_answer::Answer{""}));
}

TEST(SshPromptBridge, ANewerQuestionUnderTheSameIdCancelsTheFirst) {
  auto bridge = std::make_shared<WebSocketPromptHandler>();
  std::optional<os::AuthAnswer> first;
  std::optional<os::FingerprintAnswer> second;
  run([&](rt::Scope scope) -> rt::Task<void> {
    Subscriber subscriber(scope, bridge);
    auto one = scope.Async([&]() -> rt::Task<os::AuthAnswer> { std::string id = "s";
      os::SshPrompt prompt = password();
      co_return co_await bridge->handleAuth(std::move(id), std::move(prompt)); });
    co_await subscriber.next();
    auto two = scope.Async([&]() -> rt::Task<os::FingerprintAnswer> {
      std::string id = "s";
      os::ssh_prompt::Fingerprint prompt{"Are you sure?", "box", "SHA256:x"};
      co_return co_await bridge->handleFingerprint(std::move(id), std::move(prompt));
    });
    co_await subscriber.next();
    first = co_await one.Await();
    ANSWER("s", pa::FingerprintAnswer{true});
    second = co_await two.Await();
  });
  EXPECT_EQ(first, os::AuthAnswer(os::auth_answer::Cancel{}));
  EXPECT_EQ(second, os::FingerprintAnswer::YES);
}

TEST(SshPromptBridge, AnswersOfTheWrongKindGiveTheFallback) {
  auto bridge = std::make_shared<WebSocketPromptHandler>();
  std::optional<os::AuthAnswer> auth;
  std::optional<os::FingerprintAnswer> fingerprint;
  std::optional<bool> add;
  run([&](rt::Scope scope) -> rt::Task<void> {
    Subscriber subscriber(scope, bridge);
    auto a = scope.Async([&]() -> rt::Task<os::AuthAnswer> { std::string id = "a";
      os::SshPrompt prompt = password();
      co_return co_await bridge->handleAuth(std::move(id), std::move(prompt)); });
    {
      const ws::PromptEvent event = co_await subscriber.next();
      ANSWER(promptIdOf(event), pa::FingerprintAnswer{true});
    }
    auth = co_await a.Await();
    auto f = scope.Async([&]() -> rt::Task<os::FingerprintAnswer> {
      std::string id = "f";
      os::ssh_prompt::Fingerprint prompt{"Are you sure?", std::nullopt, std::nullopt};
      co_return co_await bridge->handleFingerprint(std::move(id), std::move(prompt));
    });
    {
      const ws::PromptEvent event = co_await subscriber.next();
      ANSWER(promptIdOf(event), pa::AuthAnswer{"answer", "yes"});
    }
    fingerprint = co_await f.Await();
    auto k = scope.Async([&]() -> rt::Task<bool> { std::string key = "/k";
      co_return co_await bridge->shouldAddKeyToSshAgent(std::move(key)); });
    const ws::PromptEvent asked = co_await subscriber.next();
    const auto& request = std::get<ws::prompt_request::SshAddPrompt>(std::get<pe::PromptRequestEvent>(asked).request);
    EXPECT_EQ(request.keyPath, "/k");
    EXPECT_EQ(request.promptId.size(), 36u);
    ANSWER(request.promptId, pa::FingerprintAnswer{true});
    add = co_await k.Await();
  });
  EXPECT_EQ(auth, os::AuthAnswer(os::auth_answer::Cancel{}));
  EXPECT_EQ(fingerprint, os::FingerprintAnswer::NO);
  EXPECT_EQ(add, false);
}

TEST(SshPromptBridge, ALateSubscriberGetsThePendingRequestButNoCancel) {
  auto bridge = std::make_shared<WebSocketPromptHandler>();
  run([&](rt::Scope scope) -> rt::Task<void> {
    Subscriber early(scope, bridge);
    auto asked = scope.Async([&]() -> rt::Task<os::AuthAnswer> { std::string id = "s";
      os::SshPrompt prompt = password();
      co_return co_await bridge->handleAuth(std::move(id), std::move(prompt)); });
    co_await early.next();
    Subscriber late(scope, bridge);
    const ws::PromptEvent replayed = co_await late.next();
    EXPECT_EQ(promptIdOf(replayed), "s");
    ANSWER("s", pa::AuthAnswer{"skip", std::nullopt});
    const os::AuthAnswer skipped = co_await asked.Await();
    EXPECT_EQ(skipped, os::AuthAnswer(os::auth_answer::Skip{}));

    const std::string session = "s";
    co_await bridge->onAuthSessionClose(session);
    Subscriber afterCancel(scope, bridge);
    const std::string failed = "Authentication failed";
    co_await bridge->reportError(session, failed);
    const ws::PromptEvent first = co_await afterCancel.next();
    EXPECT_EQ(first, ws::PromptEvent(pe::PromptErrorEvent{ws::prompt_error::AuthError{"Authentication failed", "s"}}));
    // The early subscriber saw the cancel in its place.
    const ws::PromptEvent cancel = co_await early.next();
    EXPECT_TRUE(std::holds_alternative<pe::PromptCancelEvent>(cancel));
  });
}

TEST(SshPromptBridge, RegistryKeepsOneBridgePerHandle) {
  WebSocketPromptHandlerRegistry registry;
  EXPECT_EQ(registry.getOrCreate("h"), registry.getOrCreate("h"));
  EXPECT_EQ(registry.get("h"), registry.getOrCreate("h"));
  try {
    registry.get("other");
    ADD_FAILURE() << "no bridge expected";
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_STREQ(e.what(), "WebSocketPromptHandler not found for connection handle: other");
  }
}

TEST(SshConversions, AuthActionsCompareExactly) {
  struct Case {
    ws::PromptAnswer answer;
    std::optional<os::AuthAnswer> expected;
  };
  const Case cases[] = {
      {pa::AuthAnswer{"answer", "pw"}, os::AuthAnswer(os::auth_answer::Answer{"pw"})},
      {pa::AuthAnswer{"skip", "pw"}, os::AuthAnswer(os::auth_answer::Skip{})},
      {pa::AuthAnswer{"ANSWER", "pw"}, os::AuthAnswer(os::auth_answer::Cancel{})},
      {pa::AuthAnswer{"", std::nullopt}, os::AuthAnswer(os::auth_answer::Cancel{})},
      {pa::SshAddAnswer{true}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelConversionsFuncs::toDomainAuth(c.answer), c.expected) << quill::records::ValueText(c.answer);
  EXPECT_EQ(ModelConversionsFuncs::toDomainFingerprint(pa::FingerprintAnswer{false}), os::FingerprintAnswer::NO);
  EXPECT_EQ(ModelConversionsFuncs::toDomainFingerprint(pa::AuthAnswer{"answer", "yes"}), std::nullopt);
}

TEST(SshConversions, SshErrorsFoldIntoTheWebSocketKinds) {
  namespace se = app::ssh::ssh_error;
  namespace we = ws::ssh_error;
  struct Case {
    app::ssh::SshError error;
    ws::SshError expected;
  };
  const Case cases[] = {
      {se::NoRouteToHost{}, we::HostUnreachable{}},
      {se::HostUnreachable{}, we::HostUnreachable{}},
      {se::ProxyCommandFailed{"nc", {"refused"}}, we::ConnectionRefused{}},
      {se::KeyPermissionDenied{"/k"}, we::InaccessibleFile{"key", "/k", "Operation not permitted", true}},
      {se::InaccessibleFile{"config", "/c", "Permission denied"}, we::InaccessibleFile{"config", "/c", "Permission denied", false}},
      {se::UnresolvedHostname{"nohost", "Name or service not known"}, we::UnresolvedHostname{"nohost", "Name or service not known"}},
      {se::SshAgentConflict{"/a", "/b"}, we::SshAgentConflict{"/a", "/b"}},
      {se::ForwardingProhibited{}, we::ForwardingProhibited{}},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelConversionsFuncs::toApi(c.error), c.expected) << app::ssh::toString(c.error);
}

TEST(SshConversions, ConnectionInfoAndFailures) {
  model::ConnectionInfo info;
  info.host = "box";
  info.environment = {{"A", "1"}};
  info.shouldUseSystemSshAgent = std::nullopt;
  info.shouldAskForPassword = false;
  const auto domain = ModelConversionsFuncs::toDomain(info);
  EXPECT_TRUE(domain.shouldUseSystemConfiguration);
  EXPECT_TRUE(domain.shouldUseSystemSshAgent);
  EXPECT_FALSE(domain.shouldAskForPassword);
  EXPECT_EQ(domain.sshAddExecutablePath, std::nullopt);
  EXPECT_EQ(domain.environment.at("A"), "1");

  const auto error = [](auto failure) { return ModelConversionsFuncs::toApi(std::make_exception_ptr(failure)); };
  EXPECT_EQ(error(os::SshDynamicPortForwardingException(app::network::PortRange(3000, 3001))),
            model::SshError(model::SshDynamicPortForwardingError{"Failed to acquire port for dynamic port forwarding", {3000, 3001}}));
  EXPECT_EQ(error(os::SshConfigDumpException(std::nullopt, nullptr)), model::SshError(model::SshConfigDumpError{""}));
  EXPECT_EQ(error(quill::util::IllegalStateException("boom")), model::SshError(model::GenericSshError{"boom"}));
}

}  // namespace
}  // namespace app::daemon::endpoints::ssh
