#include "daemon/endpoints/runtime/client/extensions.h"
#include "daemon/endpoints/runtime/client/ws_funcs.h"
#include "daemon/endpoints/runtime/shared/failures.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace probe {

struct Body {
  std::optional<std::string> note;
  int32_t count = 1;
  bool operator==(const Body&) const = default;
};
QUILL_RECORD(Body, note, count)
QUILL_RECORD_DEFAULTS(Body, count)

}  // namespace probe

namespace {

namespace shared = app::daemon::endpoints::runtime::shared;
namespace client = app::daemon::endpoints::runtime::client;
using client::ExtensionsFuncs;
using shared::DaemonRequestException;

client::ClientResponse Answer(int status, std::string body, const char* contentType = nullptr) {
  client::ClientResponse response;
  response.result(status);
  if (contentType) response.set(client::http::field::content_type, contentType);
  response.body() = std::move(body);
  return response;
}

TEST(ClientExtensions, SetJsonBodyWritesNullsAndDefaults) {
  client::ClientRequest request(client::http::verb::post, "/internal/shutdown", 11);
  ExtensionsFuncs::setJsonBody(request, probe::Body{});
  EXPECT_EQ(request.body(), R"({"note":null,"count":1})");
  EXPECT_EQ(request[client::http::field::content_type], "application/json");
  EXPECT_EQ(request[client::http::field::content_length], "23");
}

TEST(ClientExtensions, ThrowOnErrorKeepsStatusAndBody) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> message;  // none: success
  };
  const Case cases[] = {
      {200, "{}", std::nullopt},
      {204, "", std::nullopt},
      {299, "", std::nullopt},
      {302, "", "Daemon request failed: status=302, body=<empty>"},
      {400, "bad", "Daemon request failed: status=400, body=bad"},
      {404, "no such tool", "Daemon request failed: status=404, body=no such tool"},
      {503, "", "Daemon request failed: status=503, body=<empty>"},
      {101, "x", "Daemon request failed: status=101, body=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto answer = Answer(c.status, c.body);
    if (!c.message) {
      EXPECT_NO_THROW(ExtensionsFuncs::throwOnError(answer));
      continue;
    }
    try {
      ExtensionsFuncs::throwOnError(answer);
      ADD_FAILURE();
    } catch (const DaemonRequestException& e) {
      EXPECT_EQ(e.what(), *c.message);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.body(), c.body);
    }
  }
}

TEST(ClientExtensions, BodiesFollowTheAnswersCharset) {
  EXPECT_EQ(ExtensionsFuncs::bodyText(Answer(500, "caf\xe9", "text/plain; charset=ISO-8859-1")), "café");
  EXPECT_EQ(ExtensionsFuncs::jsonBody<probe::Body>(Answer(200, R"({"note":"é","extra":[1]})", "application/json")),
            (probe::Body{"é", 1}));
  EXPECT_THROW(ExtensionsFuncs::jsonBody<probe::Body>(Answer(200, "{}")), shared::JsonDecodingException);
}

TEST(DaemonRequestFailure, WithoutAnswerShowsNullsAndKeepsCause) {
  const auto cause = std::make_exception_ptr(shared::SocketException("Connection refused"));
  const DaemonRequestException failure(std::nullopt, std::nullopt, cause);
  EXPECT_STREQ(failure.what(), "Daemon request failed: status=null, body=null");
  EXPECT_EQ(failure.cause(), cause);
  // It sits beside, not under, the usual kinds.
  const auto thrown = std::make_exception_ptr(failure);
  EXPECT_EQ(quill::util::FindCause<quill::util::IllegalStateException>(thrown), nullptr);
  EXPECT_EQ(quill::util::FindCause<quill::util::IOException>(thrown) != nullptr, true);  // through its cause only
  try {
    std::rethrow_exception(thrown);
  } catch (const quill::util::IOException&) {
    ADD_FAILURE() << "must not be an input/output error itself";
  } catch (const DaemonRequestException&) {
  }
}

TEST(WebSocketRetry, RetryableFailures) {
  using shared::CloseReason;
  using shared::IncomingChannelClosed;
  struct Case {
    const char* what;
    std::exception_ptr failure;
    bool retryable;
  };
  const Case cases[] = {
      {"close 1012", std::make_exception_ptr(IncomingChannelClosed(CloseReason{1012, "restart"})), true},
      {"close 1001", std::make_exception_ptr(IncomingChannelClosed(CloseReason{1001, ""})), true},
      {"close 1006", std::make_exception_ptr(IncomingChannelClosed(CloseReason{1006, ""})), true},
      {"close 1013", std::make_exception_ptr(IncomingChannelClosed(CloseReason{1013, ""})), true},
      {"close 1008", std::make_exception_ptr(IncomingChannelClosed(CloseReason{1008, "policy"})), false},
      {"close 1000", std::make_exception_ptr(IncomingChannelClosed(CloseReason{1000, ""})), false},
      {"no reason", std::make_exception_ptr(IncomingChannelClosed(std::nullopt)), false},
      {"ping timeout", std::make_exception_ptr(shared::IOException("Ping timeout")), true},
      {"other io", std::make_exception_ptr(shared::IOException("Disk full")), false},
      {"refused", std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_refused)), true},
      {"reset in causes",
       std::make_exception_ptr(quill::util::IllegalStateException(
           "wrapped", std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_reset)))),
       true},
      {"end of stream", std::make_exception_ptr(shared::EndOfStreamException("eof")), true},
      {"invalid state", std::make_exception_ptr(quill::util::IllegalStateException("x")), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client::WsFuncs::isRetryableWebSocketFailure(c.failure), c.retryable) << c.what;
  }
  EXPECT_STREQ(IncomingChannelClosed(CloseReason{1001, "bye"}).what(),
               "Incoming channel closed with reason: CloseReason(reason=1001, message=bye)");
  EXPECT_STREQ(IncomingChannelClosed(std::nullopt).what(), "Incoming channel closed with reason: null");
}

}  // namespace
