#pragma once
// A stand-in of the cloud account on 127.0.0.1 (real HTTP, a thread per connection): the platform's
// environment, the authorization server's metadata, /authorize (which redirects to the client's
// redirect URI with a code), /token (code with the S256 verifier check, refresh token,
// switch_audience), /revoke, /jwks, and the organisation service. A hook answers first, for
// scripted failures; every request is recorded.

#include "daemon/auth/testing/signer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace app::daemon::auth::testing {

struct FakeRequest {
  std::string method;
  std::string path;                                // without the query
  std::map<std::string, std::string> parameters;   // query and form, decoded; the last value wins
  std::map<std::string, std::string> headers;      // lower-case names
  std::string body;
};

struct FakeReply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers{};
};

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();

  std::string baseUrl() const { return baseUrl_; }  // also the issuer
  int port() const { return port_; }
  TestSigner& signer() { return signer_; }

  // Answers before the built-in endpoints when it returns a reply.
  void setHook(std::function<std::optional<FakeReply>(const FakeRequest&)> hook);
  // The ID token's algorithm for new tokens ("RS256" or "ES256").
  void setIdTokenAlgorithm(std::string alg);
  // Adjusts the claims of each new ID token.
  void setClaimsEditor(std::function<void(Json&)> editor);
  void setExpiresIn(int64_t seconds);
  // The organisation listing's answer body.
  void setOrganizations(std::string body);

  std::vector<FakeRequest> requests();
  // The recorded requests to `path`, in order.
  std::vector<FakeRequest> requestsTo(const std::string& path);
  size_t count(const std::string& method, const std::string& path);
  // Blocks until `count(method, path)` reaches `n` (or 30 s pass); returns whether it did.
  bool awaitCount(const std::string& method, const std::string& path, size_t n);
  // Blocks until `predicate()` holds after a request (or 30 s pass).
  bool awaitRequest(const std::function<bool()>& predicate);
  void clearRequests();

  // The refresh tokens this server has handed out and not revoked.
  bool knowsRefreshToken(const std::string& token);

  // Claims of a valid ID token issued now for the access token.
  Json idTokenClaims(const std::string& accessToken);

 private:
  struct Listener;
  struct Connection;
  void acceptLoop();
  void serve(const std::shared_ptr<Connection>& connection);
  FakeReply answer(const FakeRequest& request);
  FakeReply tokens(const std::string& subject);
  FakeReply token(const FakeRequest& request);

  TestSigner signer_;
  std::unique_ptr<Listener> listener_;
  int port_ = 0;
  std::string baseUrl_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> workers_;
  std::vector<FakeRequest> requests_;
  std::function<std::optional<FakeReply>(const FakeRequest&)> hook_;
  std::function<void(Json&)> claimsEditor_;
  std::string idTokenAlg_ = "RS256";
  int64_t expiresIn_ = 3600;
  std::string organizations_ = R"({"items":[]})";
  struct PendingCode {
    std::string redirectUri;
    std::string challenge;
  };
  std::map<std::string, PendingCode> codes_;
  std::map<std::string, bool> refreshTokens_;
  int issued_ = 0;
};

// POSIX form and query decoding used by the fake and the tests.
std::map<std::string, std::string> parseForm(const std::string& text);

}  // namespace app::daemon::auth::testing
