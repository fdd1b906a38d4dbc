#include "daemon/os/uri/confirm_smart_link.h"

#include "applib/http/default_http_client.h"
#include "applib/logger/failure_text.h"
#include "applib/logger/logger.h"
#include "daemon/core/shared/process_token.h"

#include <cstdio>

namespace app::daemon::uri::handler {

namespace rt = quill::runtime;
using namespace std::chrono_literals;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& confirmLog() {
  static const auto logger = app::logger::taggedLogger("confirmSmartLink");
  return logger;
}

// The unqualified name of the failure's type.
std::string shortTypeName(const std::exception_ptr& failure) {
  const std::string name = app::logger::failureTypeName(failure);
  const size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

bool needsEscape(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }

}  // namespace

const char* wireText(SmartLinkOutcome outcome) {
  return outcome == SmartLinkOutcome::ACKNOWLEDGED ? "acknowledged" : "failed";
}

const app::daemon::config::DaemonConfigKey<std::string>& ConfirmSmartLinkFuncs::endpointKey() {
  static const auto key = app::daemon::config::ConfigFuncs::configKey<std::string>("uriHandler.smartLink.endpoint", DEFAULT_ENDPOINT);
  return *key;
}

const std::vector<std::chrono::milliseconds>& ConfirmSmartLinkFuncs::retrySchedule() {
  static const std::vector<std::chrono::milliseconds> schedule = {200ms, 500ms};
  return schedule;
}

ResultKind ConfirmSmartLinkFuncs::classify(std::optional<int32_t> status) {
  if (!status || (*status >= 500 && *status <= 599)) return ResultKind::Retriable;
  return *status == 204 ? ResultKind::Success : ResultKind::Terminal;
}

std::string ConfirmSmartLinkFuncs::jsonEscape(const std::string& text) {
  bool any = false;
  for (char c : text) any = any || needsEscape(c);
  if (!any) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string ConfirmSmartLinkFuncs::buildBody(const std::string& attemptId, const std::string& attemptToken,
                                             SmartLinkOutcome outcome) {
  return std::string("{\"schema_version\":1,\"attempt_id\":\"") + jsonEscape(attemptId) + "\",\"token\":\"" +
         jsonEscape(attemptToken) + "\",\"outcome\":\"" + wireText(outcome) + "\"}";
}

app::daemon::network::HttpClient& ConfirmSmartLinkFuncs::defaultHttpClient() {
  static const std::unique_ptr<app::daemon::network::HttpClient> client = [] {
    auto settings = app::daemon::network::DefaultHttpClientProvider::defaultSettings(
        app::daemon::shared::DaemonVersion::CURRENT_STRING());
    settings.maxRetries = 0;  // the schedule here makes at most three requests
    return app::daemon::network::makeCurlHttpClient(std::move(settings));
  }();
  return *client;
}

rt::Task<std::optional<int32_t>> ConfirmSmartLinkFuncs::defaultPost(std::string url, std::string body) {
  app::daemon::network::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  std::exception_ptr failure;
  try {
    const auto response = co_await defaultHttpClient().send(std::move(request));
    co_return response.status;
  } catch (const rt::CancellationException&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  const auto message = app::logger::failureMessage(failure);
  confirmLog()->debug("transport error posting to " + url + ": " + shortTypeName(failure) + ": " + message.value_or("null"));
  co_return std::nullopt;
}

rt::Task<void> ConfirmSmartLinkFuncs::confirmSmartLink(std::string attemptId, std::string attemptToken, SmartLinkOutcome outcome,
                                                       std::string endpoint, Post post) {
  if (!post) post = [](std::string url, std::string body) { return defaultPost(std::move(url), std::move(body)); };
  const std::string body = buildBody(attemptId, attemptToken, outcome);
  const auto& schedule = retrySchedule();
  for (size_t attempt = 1;; ++attempt) {
    const std::optional<int32_t> status = co_await post(endpoint, body);
    if (classify(status) != ResultKind::Retriable) co_return;
    if (attempt > schedule.size()) {
      confirmLog()->debug("smart-link confirm: exhausted retries for " + attemptId);
      co_return;
    }
    confirmLog()->debug("smart-link confirm: attempt " + std::to_string(attempt) + " failed (status=" +
                 (status ? std::to_string(*status) : "null") + ") for " + attemptId + ", retrying");
    co_await rt::Delay(schedule[attempt - 1]);
  }
}

const rt::Scope& ConfirmSmartLinkFuncs::smartLinkConfirmScope() {
  static const rt::Scope scope = rt::MakeScope(
      rt::Context(rt::dispatchers::Blocking()) + rt::Context(std::make_shared<rt::TaskName>("smart-link-confirm")),
      rt::JobKind::kSupervising, "smart-link-confirm");
  return scope;
}

}  // namespace app::daemon::uri::handler
