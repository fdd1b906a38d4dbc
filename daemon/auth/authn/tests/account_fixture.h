#pragma once
// The account services over a real kernel, rete and in-memory keychain, talking to the stand-in
// cloud on 127.0.0.1; the browser is a stand-in that follows the authorization URL (and its
// redirect to the loopback callback) once the test lets it.

#include "applib/http/default_http_client.h"
#include "applib/logger/daemon_tendril_logger.h"
#include "applib/logger/recording_logger.h"
#include "daemon/auth/authn/authn.h"
#include "daemon/auth/testing/fake_cloud.h"
#include "kernel/durable/durable.h"
#include "kernel/rebase/daemon_kernel.h"
#include "kernel/rete/service/rete_funcs.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/transactor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

// ASSERT for coroutine bodies: a failure ends the body.
#define CO_ASSERT(condition)                 \
  if (!(condition)) {                        \
    ADD_FAILURE() << "failed: " #condition;  \
    co_return;                               \
  }

namespace app::daemon::auth::authn::testing {

namespace rt = quill::runtime;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using app::daemon::auth::testing::FakeCloud;
using app::daemon::auth::testing::FakeReply;
using app::daemon::auth::testing::FakeRequest;

// Follows each URI it is given with GET (redirects included), at once or when released.
class BrowserStandIn final : public SystemUriLauncher {
 public:
  explicit BrowserStandIn(rt::Scope scope) : scope_(std::move(scope)) {}
  Task<void> openUri(app::uri::Uri target) const override {
    const std::string uri = target.text();
    opened.TrySend(uri);
    const auto gate = gate_;
    scope_.Launch([uri, gate]() -> Task<void> {
      co_await gate->Await();
      auto client = app::daemon::network::DefaultHttpClientProvider("test").httpClient();
      app::daemon::network::HttpRequest request;
      request.url = uri;
      try {
        co_await client->send(std::move(request));
      } catch (...) {
      }
    });
    co_return;
  }
  // Holds the browser until release().
  void hold() { gate_ = std::make_shared<rt::CompletableDeferred<void>>(nullptr); }
  void release() { gate_->Complete(); }
  rt::Channel<std::string> opened{rt::kUnlimited};

 private:
  rt::Scope scope_;
  // Replaced by hold(); read by openUri.
  std::shared_ptr<rt::CompletableDeferred<void>> gate_ = [] {
    auto open = std::make_shared<rt::CompletableDeferred<void>>(nullptr);
    open->Complete();
    return open;
  }();
};

// An in-memory keychain that also reports every write ("service account value").
class RecordingKeychain final : public app::keychain::Keychain {
 public:
  Task<app::keychain::LookupResult> read(std::string serviceId, std::string accountId) override {
    co_return co_await inner_.read(serviceId, accountId);
  }
  Task<void> write(std::string serviceId, std::string accountId, std::string value) override {
    co_await inner_.write(serviceId, accountId, value);
    writes.TrySend(serviceId + " " + accountId + " " + value);
  }
  rt::Channel<std::string> writes{rt::kUnlimited};

 private:
  app::keychain::InMemoryKeychain inner_;
};

struct Services {
  std::shared_ptr<app::daemon::network::DefaultHttpClientProvider> provider;
  std::shared_ptr<RecordingKeychain> keychain;
  std::shared_ptr<BrowserStandIn> browser;
  std::shared_ptr<app::daemon::auth::skerry::SkerryHandler> skerry;
  std::shared_ptr<AuthNUserHandler> user;
};

// A recorder that also hands every DEBUG message to a channel, for a test that waits on a log line.
class SignallingRecorder final : public app::logger::RecordingLogger {
 public:
  using RecordingLogger::log;
  void log(const app::logger::LogMessage& message) override {
    RecordingLogger::log(message);
    if (message.level == app::logger::Level::DEBUG) debug.TrySend(message.message.value_or(""));
  }
  rt::Channel<std::string> debug{rt::kUnlimited};
};

inline std::shared_ptr<app::logger::RecordingLogger> RecordLogs() {
  static const bool registered = [] {
    app::logger::registerDaemonTendrilLogger();
    return true;
  }();
  (void)registered;
  return std::make_shared<app::logger::RecordingLogger>();
}

// Runs body(services) with the account services started and the base URL set to the cloud's.
template <class F>
void WithAccountServices(FakeCloud& cloud, F body) {
  RecordLogs();  // registers the kernel's logger factory
  quill::kernel::TransactorOptions options;
  options.middleware = quill::kernel::rebase::RebaseKernelFuncs::daemonMiddleware();
  options.initialMixins = {&quill::kernel::Durable()};
  auto inKernel = [&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    auto networked = [&](rt::Scope outer) -> Task<void> {
      rt::CompletableDeferred<Services> ready(nullptr);
      const rt::JobPtr services = outer.Launch([&]() -> Task<void> {
        co_await rt::SupervisorScope([&](rt::Scope scope) -> Task<void> {
          Services s;
          s.provider = std::make_shared<app::daemon::network::DefaultHttpClientProvider>("test");
          s.keychain = std::make_shared<RecordingKeychain>();
          s.browser = std::make_shared<BrowserStandIn>(scope);
          s.skerry = co_await InitFuncs::initSkerry(scope, s.provider, s.keychain);
          s.user = co_await InitFuncs::initAuthN(scope, s.provider, s.browser, s.keychain);
          co_await s.skerry->setBaseUrl(cloud.baseUrl());
          ready.Complete(s);
          co_await rt::AwaitCancellation();
        });
      });
      const Services s = co_await ready.Await();
      // An await that finds the services ready does not suspend and keeps this task's earlier
      // database; a turn through the dispatcher binds the newest, which holds the base URL.
      co_await rt::Yield();
      co_await body(s);
      co_await rt::CancelAndJoin(services);
    };
    co_await quill::kernel::rete::ReteFuncs::withRete(false, false, networked);
  };
  rt::RunBlocking([&]() -> Task<void> { co_await quill::kernel::TransactorFuncs::withTransactor(options, inKernel); },
                  rt::Context(rt::dispatchers::Default()));
}

inline std::string MessageOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The next keychain write for the service "AuthN".
inline Task<std::string> NextTokenWrite(const Services& s) {
  while (true) {
    std::string write = co_await s.keychain->writes.Receive();
    if (write.starts_with("AuthN ")) co_return write;
  }
}

// Signs in with tokens that are already inside the expiry margin, so every use refreshes them.
inline Task<void> SignInWithShortTokens(FakeCloud& cloud, const Services& s) {
  cloud.setExpiresIn(100);
  co_await s.user->login(false);
}

inline Task<std::optional<OidcTokens>> CurrentTokens() {
  std::function<Task<std::optional<OidcTokens>>(AuthNUserPtr)> block = [](AuthNUserPtr user) -> Task<std::optional<OidcTokens>> {
    co_return co_await user->currentTokens();
  };
  co_return co_await AuthNUser::withUser<OidcTokens>(block);
}

}  // namespace app::daemon::auth::authn::testing
