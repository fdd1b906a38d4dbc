#include "daemon/auth/authn/callback.h"

#include "daemon/auth/authn/log.h"
#include "daemon/endpoints/runtime/server/call.h"
#include "daemon/endpoints/runtime/shared/await_on.h"
#include "daemon/endpoints/runtime/shared/ws_connection.h"
#include "kernel/runtime/asio.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/errors.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <map>

namespace app::daemon::auth::authn {

const std::map<std::string, std::string>& callbackPages();  // generated from resources/callback

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace rt = quill::runtime;
using app::daemon::auth::oauth::OAuthCallback;
using app::daemon::auth::oauth::OAuthException;
using app::daemon::endpoints::runtime::shared::AwaitOn;
using app::daemon::endpoints::runtime::shared::ReactorDispatcher;
using tcp = asio::ip::tcp;
using quill::runtime::Task;
using namespace std::chrono_literals;

const rt::Scope& graceScope() {
  static const rt::Scope scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()));
  return scope;
}

// "Parameters [name=[v1, v2], ...]", every value of "code" masked.
std::string parametersText(const app::daemon::endpoints::runtime::server::Parameters& parameters) {
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
  for (const auto& [name, value] : parameters) {
    auto it = std::find_if(grouped.begin(), grouped.end(), [&](const auto& g) { return g.first == name; });
    if (it == grouped.end()) it = grouped.insert(grouped.end(), {name, {}});
    it->second.push_back(name == "code" ? std::string("****") : value);
  }
  std::string out = "Parameters [";
  for (size_t i = 0; i < grouped.size(); ++i) {
    if (i) out += ", ";
    out += grouped[i].first + "=[";
    for (size_t j = 0; j < grouped[i].second.size(); ++j) out += (j ? ", " : "") + grouped[i].second[j];
    out += "]";
  }
  return out + "]";
}

std::optional<std::string> first(const app::daemon::endpoints::runtime::server::Parameters& parameters, const std::string& name) {
  for (const auto& [key, value] : parameters) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::string authorizationCode(const app::daemon::endpoints::runtime::server::Parameters& parameters, const std::string& expectedState) {
  const auto state = first(parameters, "state");
  if (!state) throw OAuthException("No state in callback: '" + parametersText(parameters) + "'");
  if (*state != expectedState) throw OAuthException("Unexpected state: '" + parametersText(parameters) + "'");
  const auto code = first(parameters, "code");
  if (!code) throw OAuthException("No code in callback: '" + parametersText(parameters) + "'");
  return *code;
}

using Response = http::response<http::string_body>;

Response page(http::status status, const std::string& contentType, std::string body) {
  Response response{status, 11};
  response.set(http::field::content_type, contentType);
  response.body() = std::move(body);
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

class LocalHttpCallback final : public OAuthCallback, public std::enable_shared_from_this<LocalHttpCallback> {
 public:
  LocalHttpCallback(std::shared_ptr<SystemUriLauncher> launcher, std::string state)
      : launcher_(std::move(launcher)),
        state_(std::move(state)),
        acceptors_(rt::MakeScope(rt::Context(ReactorDispatcher()))),
        connections_(rt::MakeScope(rt::Context(ReactorDispatcher()))) {}

  ~LocalHttpCallback() override { stop(); }

  std::string redirectUri() const override { return "http://localhost:" + std::to_string(port_) + "/callback/authn"; }
  std::string text() const { return "OAuth callback at http://localhost:" + std::to_string(port_); }

  Task<std::string> awaitCallback(std::string authorizationUri) override {
    co_await launcher_->openUri(app::uri::Uri::parse(authorizationUri));
    co_return co_await pending_.Await();
  }

  void close() override {
    authnLog()->debug("Closing " + text() + "...");
    pending_.CompleteExceptionally(std::make_exception_ptr(rt::CancellationException("OAuth callback closed")));
    stop();
  }

  void start() {
    auto& reactor = rt::Reactor();
    auto v4 = std::make_shared<tcp::acceptor>(reactor);
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    v4->open(loopback.protocol());
    v4->bind(loopback);
    v4->listen();
    port_ = v4->local_endpoint().port();
    launchAcceptLoop(v4);
    // The redirect names "localhost", which may resolve to ::1 first.
    auto v6 = std::make_shared<tcp::acceptor>(reactor);
    boost::system::error_code error;
    const tcp::endpoint loopback6(asio::ip::address_v6::loopback(), static_cast<unsigned short>(port_));
    v6->open(loopback6.protocol(), error);
    if (!error) v6->set_option(asio::ip::v6_only(true), error);
    if (!error) v6->bind(loopback6, error);
    if (!error) v6->listen(asio::socket_base::max_listen_connections, error);
    if (!error) launchAcceptLoop(v6);
  }

  int port() const { return port_; }

 private:
  void launchAcceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
    std::weak_ptr<LocalHttpCallback> weak = weak_from_this();
    const rt::Scope connections = connections_;
    auto loop = [acceptor, weak, connections]() -> Task<void> {
      std::exception_ptr ended;
      try {
        for (;;) {
          auto socket = std::make_shared<tcp::socket>(rt::Reactor());
          co_await acceptor->async_accept(*socket, rt::use_task);
          const auto self = weak.lock();
          if (!self) break;
          connections.Launch([self, socket]() -> Task<void> { co_await self->serve(socket); });
        }
      } catch (...) {  // the loop's end: the acceptor closes, and a cancellation ends the loop quietly
        ended = std::current_exception();
      }
      boost::system::error_code ignored;
      acceptor->close(ignored);
      if (ended && !rt::IsCancellation(ended)) std::rethrow_exception(ended);
    };
    acceptors_.Launch(loop);
  }

  void stop() {
    if (stopped_.exchange(true)) return;
    acceptors_.job()->Cancel();
    // Answers in progress get up to one second.
    const rt::JobPtr connections = connections_.job();
    graceScope().Launch([connections]() -> Task<void> {
      co_await rt::Delay(1s);
      connections->Cancel();
    });
  }

  Task<void> serve(std::shared_ptr<tcp::socket> socket) {
    beast::flat_buffer buffer;
    app::daemon::endpoints::runtime::server::Request request;
    try {
      co_await AwaitOn<void(boost::system::error_code, size_t)>(
          *socket, [&](auto handler) { http::async_read(*socket, buffer, request, std::move(handler)); });
    } catch (const boost::system::system_error&) {
      co_return;
    }
    app::daemon::endpoints::runtime::server::Call call(std::move(request), {});
    std::optional<std::string> code;
    std::exception_ptr failure;
    Response response;
    if (call.request().method() != http::verb::get || call.path() != "/callback/authn") {
      response = page(http::status::not_found, "text/plain; charset=UTF-8", "Not Found");
    } else if (call.request().find(http::field::origin) != call.request().end()) {
      response = page(http::status::forbidden, "text/plain; charset=UTF-8", pageText("failure.html"));
    } else {
      try {
        code = authorizationCode(call.parameters(), state_);
        response = page(http::status::ok, "text/html; charset=UTF-8", OAuthLocalHttpCallbackFuncs::loadCallbackResource("success.html"));
      } catch (...) {
        failure = std::current_exception();
        code.reset();
        response = page(http::status::bad_request, "text/html; charset=UTF-8", pageText("failure.html"));
      }
    }
    std::exception_ptr sendFailure;
    try {
      co_await AwaitOn<void(boost::system::error_code, size_t)>(
          *socket, [&](auto handler) { http::async_write(*socket, response, std::move(handler)); });
    } catch (...) {
      sendFailure = std::current_exception();
    }
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    // The browser has its page before the sign-in goes on.
    if (code) pending_.Complete(*code);
    if (failure) pending_.CompleteExceptionally(failure);
    if (sendFailure && rt::IsCancellation(sendFailure)) std::rethrow_exception(sendFailure);
  }

  static std::string pageText(const std::string& name) {
    try {
      return OAuthLocalHttpCallbackFuncs::loadCallbackResource(name);
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::shared_ptr<SystemUriLauncher> launcher_;
  std::string state_;
  rt::CompletableDeferred<std::string> pending_{nullptr};
  rt::Scope acceptors_;
  rt::Scope connections_;
  std::atomic<bool> stopped_{false};
  int port_ = 0;
};

}  // namespace

std::string OAuthLocalHttpCallbackFuncs::loadCallbackResource(const std::string& name) {
  const auto& pages = callbackPages();
  const auto it = pages.find(name);
  if (it == pages.end()) throw quill::util::IOException("Resource /callback/" + name + " not found");
  return it->second;
}

Task<std::shared_ptr<OAuthCallback>> OAuthLocalHttpCallbackFuncs::createLocalHttpCallback(std::shared_ptr<SystemUriLauncher> uriLauncher,
                                                                                         std::string state) {
  authnLog()->debug("OAuth callback: starting...");
  auto callback = std::make_shared<LocalHttpCallback>(std::move(uriLauncher), std::move(state));
  auto starting = [&]() -> Task<void> {
    callback->start();
    co_return;
  };
  co_await rt::WithContext(rt::Context(ReactorDispatcher()), starting);
  authnLog()->debug("OAuth callback: started on port " + std::to_string(callback->port()));
  co_return callback;
}

}  // namespace app::daemon::auth::authn
