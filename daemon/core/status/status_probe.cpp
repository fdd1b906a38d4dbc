#include "daemon/core/status/status_probe.h"

#include "applib/worker/duration_text.h"
#include "daemon/endpoints/runtime/client/http_client.h"
#include "daemon/endpoints/runtime/shared/failures.h"
#include "kernel/base/errors.h"

#include <nlohmann/json.hpp>

#include <array>

namespace app::daemon::shared {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace http = boost::beast::http;
namespace endpoint = app::daemon::endpoints::runtime::shared;
using app::daemon::endpoints::runtime::client::HttpClient;
using rt::Task;

namespace {

constexpr std::array<std::string_view, 8> kNames = {"REQUEST_TIMEOUT", "SOCKET_MISSING",     "SOCKET_ERROR",
                                                    "CONNECT_TIMEOUT", "CLOSED_PREMATURELY", "HTTP_ERROR",
                                                    "MALFORMED_BODY",  "OTHER"};

template <class T>
bool is(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const T&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string primitiveText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return value.dump();
  throw quill::util::IllegalArgumentException("Expected a JSON primitive");
}

StatusCheck failed(StatusCheckFailureReason reason) { return StatusCheck{StatusCheck::Failed{reason}}; }

StatusCheck statusCheckFailure(app::logger::Logger& logger, const fs::path& socketPath, const std::exception_ptr& failure) {
  const auto reason = UtilFuncs::classifyRequestFailure(failure, socketPath);
  const std::string message = "GET /status failed: " + std::string(reasonName(reason));
  if (failFast(reason)) {
    logger.error(message, failure);
  } else {
    logger.debug(message, failure);
  }
  return failed(reason);
}

StatusCheck handleResponse(app::logger::Logger& logger, const http::response<http::string_body>& response) {
  const std::string status = std::to_string(response.result_int()) + " " + std::string(response.reason());
  logger.debug("GET /status " + status + " " + response.body());
  if (response.result_int() < 200 || response.result_int() > 299) {
    logger.error("GET /status failed HTTP_ERROR " + status + ": " + response.body());
    return failed(StatusCheckFailureReason::HTTP_ERROR);
  }
  try {
    return UtilFuncs::doParseResponse(response.body());
  } catch (...) {
    logger.error("GET /status failed MALFORMED_BODY: " + response.body(), std::current_exception());
    return failed(StatusCheckFailureReason::MALFORMED_BODY);
  }
}

}  // namespace

std::string_view reasonName(StatusCheckFailureReason reason) { return kNames[static_cast<size_t>(reason)]; }

bool failFast(StatusCheckFailureReason reason) {
  return reason == StatusCheckFailureReason::HTTP_ERROR || reason == StatusCheckFailureReason::MALFORMED_BODY ||
         reason == StatusCheckFailureReason::OTHER;
}

std::string StatusCheck::text() const {
  if (const auto* ok = std::get_if<Ok>(&value)) {
    return "Ok(pid=" + std::to_string(ok->pid) + ", processToken=" + ok->processToken.value_or("null") +
           ", version=" + ok->version + ")";
  }
  return "Failed(reason=" + std::string(reasonName(std::get<Failed>(value).reason)) + ")";
}

StatusCheck UtilFuncs::doParseResponse(const std::string& body) {
  const auto json = nlohmann::json::parse(body);
  if (!json.is_object()) throw quill::util::IllegalArgumentException("Expected a JSON object");
  const std::string pidText = primitiveText(json.at("pid"));
  size_t used = 0;
  const long long pid = std::stoll(pidText, &used);
  if (used != pidText.size()) throw quill::util::IllegalArgumentException("pid is not an integer: " + pidText);
  StatusCheck::Ok ok{pid, std::nullopt, primitiveText(json.at("version"))};
  if (json.contains("processToken") && !json.at("processToken").is_null()) ok.processToken = primitiveText(json.at("processToken"));
  return StatusCheck{ok};
}

StatusCheckFailureReason UtilFuncs::classifyRequestFailure(const std::exception_ptr& failure, const fs::path& socketPath) {
  if (is<endpoint::SocketTimeoutException>(failure)) return StatusCheckFailureReason::REQUEST_TIMEOUT;
  if (is<endpoint::ClosedStreamException>(failure) || is<endpoint::EndOfStreamException>(failure)) {
    return StatusCheckFailureReason::CLOSED_PREMATURELY;
  }
  if (is<endpoint::SocketException>(failure)) {
    std::error_code ignored;
    return fs::symlink_status(socketPath, ignored).type() == fs::file_type::not_found ? StatusCheckFailureReason::SOCKET_MISSING
                                                                                       : StatusCheckFailureReason::SOCKET_FAILED;
  }
  return StatusCheckFailureReason::OTHER;
}

Task<StatusCheck> UtilFuncs::checkDaemonRespondingAt(std::shared_ptr<app::logger::Logger> logger, fs::path socketPath) {
  HttpClient client(socketPath);
  std::exception_ptr failure;
  try {
    auto request = client.request(http::verb::get, "http://localhost/status");
    auto response = co_await client.send(std::move(request));
    client.close();
    co_return handleResponse(*logger, response);
  } catch (...) {
    failure = std::current_exception();
  }
  client.close();
  co_await rt::EnsureActive();
  co_return statusCheckFailure(*logger, socketPath, failure);
}

Task<StatusCheck> UtilFuncs::checkDaemonRespondingAt(std::shared_ptr<app::logger::Logger> logger, fs::path socketPath,
                                                     std::chrono::nanoseconds timeout) {
  std::optional<StatusCheck> result;
  const bool finished = co_await rt::WithTimeoutOrNull(timeout, [&]() -> Task<void> {
    result = co_await checkDaemonRespondingAt(logger, socketPath);
  });
  if (finished && result) co_return *result;
  logger->debug("Daemon status check timed out after " + app::worker::durationText(timeout));
  co_return failed(StatusCheckFailureReason::REQUEST_TIMEOUT);
}

}  // namespace app::daemon::shared
