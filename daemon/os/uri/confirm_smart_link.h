#pragma once
// Tells the smart-link confirmation service whether a tool took a link that carried an attempt: one
// POST of a one-line JSON body, retried after 200 ms and 500 ms when the service answers 5xx or cannot
// be reached. Fire-and-forget in its own supervising scope; its only traces are debug lines, which
// name the attempt by its id and never carry the token.

#include "daemon/core/config/config.h"
#include "kernel/runtime/runtime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::network {
class HttpClient;
}

namespace app::daemon::uri::handler {

struct SmartLinkConfirmParams {
  std::string attemptId;
  std::string attemptToken;
  bool operator==(const SmartLinkConfirmParams&) const = default;
};

enum class SmartLinkOutcome { ACKNOWLEDGED, FAILED };
// "acknowledged", "failed"
const char* wireText(SmartLinkOutcome outcome);

enum class ResultKind { Success, Terminal, Retriable };

struct ConfirmSmartLinkFuncs {
  // The status of the answer, or none when the exchange failed.
  using Post = std::function<quill::runtime::Task<std::optional<int32_t>>(std::string url, std::string body)>;

  // "uriHandler.smartLink.endpoint": the service's base URL.
  static const app::daemon::config::DaemonConfigKey<std::string>& endpointKey();
  static constexpr const char* DEFAULT_ENDPOINT = "https://smartlink.velmora.dev";
  static const std::vector<std::chrono::milliseconds>& retrySchedule();
  // 204 is success; other statuses outside 500..599 are terminal; 5xx and no status are retried.
  static ResultKind classify(std::optional<int32_t> status);

  // Up to three requests; only cancellation escapes with the default post.
  static quill::runtime::Task<void> confirmSmartLink(std::string attemptId, std::string attemptToken, SmartLinkOutcome outcome,
                                                     std::string endpoint, Post post = {});
  // {"schema_version":1,"attempt_id":"..","token":"..","outcome":".."}
  static std::string buildBody(const std::string& attemptId, const std::string& attemptToken, SmartLinkOutcome outcome);
  static std::string jsonEscape(const std::string& text);

  // POST with Content-Type application/json through this part's own client (no retries of its own
  // beyond the schedule above; a time-out is a transport failure).
  static quill::runtime::Task<std::optional<int32_t>> defaultPost(std::string url, std::string body);
  static app::daemon::network::HttpClient& defaultHttpClient();
  // "smart-link-confirm": supervising, on the pool for blocking work, never cancelled.
  static const quill::runtime::Scope& smartLinkConfirmScope();
};

}  // namespace app::daemon::uri::handler
