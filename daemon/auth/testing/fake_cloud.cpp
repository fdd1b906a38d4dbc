#include "daemon/auth/testing/fake_cloud.h"

#include "daemon/auth/oauth/client.h"
#include "daemon/endpoints/runtime/server/call.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>


namespace app::daemon::auth::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

std::map<std::string, std::string> parseForm(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : app::daemon::endpoints::runtime::server::ParseQuery(text)) out[name] = value;
  return out;
}

struct FakeCloud::Listener {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
};

struct FakeCloud::Connection {
  asio::ip::tcp::socket socket;
};

FakeCloud::FakeCloud() : listener_(std::make_unique<Listener>()) {
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code error;
  listener_->acceptor.open(loopback.protocol(), error);
  if (!error) listener_->acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) listener_->acceptor.bind(loopback, error);
  if (!error) listener_->acceptor.listen(64, error);
  if (error) throw std::runtime_error("fake cloud cannot listen");
  port_ = listener_->acceptor.local_endpoint().port();
  baseUrl_ = "http://127.0.0.1:" + std::to_string(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeCloud::~FakeCloud() {
  stopping_ = true;
  // A connection of our own wakes the blocking accept.
  {
    asio::ip::tcp::socket wake(listener_->io);
    boost::system::error_code ignored;
    wake.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)}, ignored);
    acceptor_.join();
  }
  listener_->acceptor.close();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

void FakeCloud::acceptLoop() {
  while (!stopping_) {
    auto connection = std::make_shared<Connection>(asio::ip::tcp::socket(listener_->io));
    boost::system::error_code error;
    listener_->acceptor.accept(connection->socket, error);
    if (error) {
      if (stopping_) return;
      continue;
    }
    if (stopping_) return;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, connection] { serve(connection); });
  }
}

void FakeCloud::serve(const std::shared_ptr<Connection>& connection) {
  auto& socket = connection->socket;
  boost::system::error_code error;
  beast::flat_buffer buffer;
  http::request<http::string_body> raw;
  http::read(socket, buffer, raw, error);
  if (error) return;
  FakeRequest request;
  request.method = std::string(raw.method_string());
  const std::string target(raw.target());
  const auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.parameters = parseForm(target.substr(question + 1));
  for (const auto& field : raw) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers[name] = std::string(field.value());
  }
  request.body = raw.body();
  if (request.headers["content-type"].starts_with("application/x-www-form-urlencoded")) {
    for (const auto& [name, value] : parseForm(request.body)) request.parameters[name] = value;
  }
  FakeReply reply;
  std::function<std::optional<FakeReply>(const FakeRequest&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = hook_;
    requests_.push_back(request);  // recorded on arrival, before a hook may hold the answer
  }
  changed_.notify_all();
  std::optional<FakeReply> hooked = hook ? hook(request) : std::nullopt;
  reply = hooked ? *hooked : answer(request);
  http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
  if (!reply.contentType.empty()) response.set(http::field::content_type, reply.contentType);
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = reply.body;
  response.keep_alive(false);
  response.prepare_payload();
  http::write(socket, response, error);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, error);
}

void FakeCloud::setHook(std::function<std::optional<FakeReply>(const FakeRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}
void FakeCloud::setIdTokenAlgorithm(std::string alg) {
  std::lock_guard lock(mutex_);
  idTokenAlg_ = std::move(alg);
}
void FakeCloud::setClaimsEditor(std::function<void(Json&)> editor) {
  std::lock_guard lock(mutex_);
  claimsEditor_ = std::move(editor);
}
void FakeCloud::setExpiresIn(int64_t seconds) {
  std::lock_guard lock(mutex_);
  expiresIn_ = seconds;
}
void FakeCloud::setOrganizations(std::string body) {
  std::lock_guard lock(mutex_);
  organizations_ = std::move(body);
}

std::vector<FakeRequest> FakeCloud::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeRequest> FakeCloud::requestsTo(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::vector<FakeRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeCloud::count(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& r : requests_) n += r.method == method && r.path == path;
  return n;
}

bool FakeCloud::awaitCount(const std::string& method, const std::string& path, size_t n) {
  return awaitRequest([&] {
    size_t found = 0;
    for (const auto& r : requests_) found += r.method == method && r.path == path;
    return found >= n;
  });
}

bool FakeCloud::awaitRequest(const std::function<bool()>& predicate) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, 30s, predicate);
}

void FakeCloud::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool FakeCloud::knowsRefreshToken(const std::string& token) {
  std::lock_guard lock(mutex_);
  const auto it = refreshTokens_.find(token);
  return it != refreshTokens_.end() && it->second;
}

Json FakeCloud::idTokenClaims(const std::string& accessToken) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json claims{{"iss", baseUrl_},      {"sub", "user-1"},         {"aud", Json::array({"velmorad"})},
              {"exp", now + 3600},    {"iat", now},              {"name", "Ada Lovelace"},
              {"email", "ada@example.com"}, {"at_hash", atHash(accessToken)}};
  std::function<void(Json&)> editor;
  {
    std::lock_guard lock(mutex_);
    editor = claimsEditor_;
  }
  if (editor) editor(claims);
  return claims;
}

namespace {

FakeReply json(int status, const Json& body) { return FakeReply{status, "application/json", body.dump()}; }
FakeReply oauthError(int status, const std::string& error) { return json(status, Json{{"error", error}}); }

}  // namespace

FakeReply FakeCloud::tokens(const std::string&) {
  std::string alg;
  int64_t expiresIn = 0;
  int n = 0;
  {
    std::lock_guard lock(mutex_);
    n = ++issued_;
    alg = idTokenAlg_;
    expiresIn = expiresIn_;
  }
  const std::string access = "access-" + std::to_string(n);
  const std::string refresh = "refresh-" + std::to_string(n);
  {
    std::lock_guard lock(mutex_);
    refreshTokens_[refresh] = true;
  }
  const std::string idToken = signer_.sign(idTokenClaims(access), alg);
  return json(200, Json{{"access_token", access},
                        {"token_type", "Bearer"},
                        {"expires_in", expiresIn},
                        {"refresh_token", refresh},
                        {"id_token", idToken}});
}

FakeReply FakeCloud::token(const FakeRequest& request) {
  auto p = request.parameters;
  if (p["client_id"] != "velmorad") return oauthError(401, "invalid_client");
  const std::string grant = p["grant_type"];
  if (grant == "authorization_code") {
    PendingCode pending;
    {
      std::lock_guard lock(mutex_);
      const auto it = codes_.find(p["code"]);
      if (it == codes_.end()) return oauthError(400, "invalid_grant");
      pending = it->second;
      codes_.erase(it);
    }
    if (pending.redirectUri != p["redirect_uri"]) return oauthError(400, "invalid_grant");
    if (app::daemon::auth::oauth::PkceFuncs::codeChallenge(p["code_verifier"]) != pending.challenge) {
      return oauthError(400, "invalid_grant");
    }
    return tokens("user-1");
  }
  if (grant == "refresh_token") {
    if (!knowsRefreshToken(p["refresh_token"])) return oauthError(400, "invalid_grant");
    return tokens("user-1");
  }
  if (grant == "switch_audience") {
    if (!knowsRefreshToken(p["refresh_token"])) return oauthError(400, "invalid_grant");
    int64_t expiresIn = 0;
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      expiresIn = expiresIn_;
      n = ++issued_;
    }
    return json(200, Json{{"access_token", "scoped-" + p["audience"] + "-" + std::to_string(n)},
                          {"token_type", "bearer"},
                          {"expires_in", expiresIn}});
  }
  return oauthError(400, "unsupported_grant_type");
}

FakeReply FakeCloud::answer(const FakeRequest& request) {
  const std::string& path = request.path;
  if (request.method == "GET" && path == "/environment") {
    return json(200, Json{{"baseUrl", baseUrl_}, {"issuer", baseUrl_}, {"services", Json::object()}});
  }
  if (request.method == "GET" &&
      (path == "/.well-known/oauth-authorization-server" || path == "/.well-known/openid-configuration")) {
    return json(200, Json{{"issuer", baseUrl_},
                          {"authorization_endpoint", baseUrl_ + "/authorize"},
                          {"token_endpoint", baseUrl_ + "/token"},
                          {"revocation_endpoint", baseUrl_ + "/revoke"},
                          {"jwks_uri", baseUrl_ + "/jwks"},
                          {"id_token_signing_alg_values_supported", Json::array({"RS256", "ES256"})},
                          {"org_user_info_jwt_endpoint", baseUrl_ + "/orgs-user-info"},
                          {"list_orgs_endpoint", baseUrl_ + "/orgs"}});
  }
  if (request.method == "GET" && path == "/jwks") return json(200, signer_.jwks());
  if (request.method == "GET" && path == "/authorize") {
    auto p = request.parameters;
    if (p["client_id"] != "velmorad" || p["code_challenge_method"] != "S256") return oauthError(400, "invalid_request");
    std::string code;
    {
      std::lock_guard lock(mutex_);
      code = "code-" + std::to_string(++issued_);
      codes_[code] = PendingCode{p["redirect_uri"], p["code_challenge"]};
    }
    const std::string location = p["redirect_uri"] + "?code=" + code + "&state=" + p["state"];
    return FakeReply{302, "text/plain", "", {{"Location", location}}};
  }
  if (request.method == "POST" && path == "/token") return token(request);
  if (request.method == "POST" && path == "/revoke") {
    std::lock_guard lock(mutex_);
    auto p = request.parameters;
    refreshTokens_[p["token"]] = false;
    return FakeReply{200, "", ""};
  }
  if (request.method == "GET" && path == "/orgs-user-info") {
    auto headers = request.headers;
    if (!headers["authorization"].starts_with("Bearer access-")) return oauthError(401, "invalid_token");
    int64_t expiresIn = 0;
    {
      std::lock_guard lock(mutex_);
      expiresIn = expiresIn_;
    }
    return json(200, Json{{"jwt", "org-users-info-jwt"}, {"expires_in", expiresIn}});
  }
  if (request.method == "GET" && path == "/orgs") {
    auto headers = request.headers;
    if (!headers["authorization"].starts_with("Bearer access-")) return oauthError(401, "invalid_token");
    std::lock_guard lock(mutex_);
    return FakeReply{200, "application/json", organizations_};
  }
  return FakeReply{404, "text/html", "<html>not found</html>"};
}

}  // namespace app::daemon::auth::testing
