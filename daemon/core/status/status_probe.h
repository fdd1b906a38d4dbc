#pragma once
// One GET /status over a Unix-domain socket, answered as a closed result: the answering daemon's
// identity, or a reason that says what went wrong and whether waiting can help. Only the caller's
// own cancellation passes through; every other failure becomes a result.

#include "applib/logger/logger.h"
#include "kernel/runtime/fwd.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace app::daemon::shared {

enum class StatusCheckFailureReason {
  REQUEST_TIMEOUT,
  SOCKET_MISSING,
  SOCKET_FAILED,  // written SOCKET_ERROR; named apart from the Winsock macro
  CONNECT_TIMEOUT,
  CLOSED_PREMATURELY,
  HTTP_ERROR,
  MALFORMED_BODY,
  OTHER,
};
std::string_view reasonName(StatusCheckFailureReason reason);
// The reasons of a daemon, or something else, that answered wrongly.
bool failFast(StatusCheckFailureReason reason);

struct StatusCheck {
  struct Ok {
    int64_t pid = 0;
    std::optional<std::string> processToken;
    std::string version;
    bool operator==(const Ok&) const = default;
  };
  struct Failed {
    StatusCheckFailureReason reason;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Ok, Failed> value;
  bool operator==(const StatusCheck&) const = default;
  // "Ok(pid=.., processToken=.., version=..)" or "Failed(reason=..)"
  std::string text() const;
};

struct UtilFuncs {
  // The probe bounded by `timeout`: a Failed REQUEST_TIMEOUT when it runs out.
  static quill::runtime::Task<StatusCheck> checkDaemonRespondingAt(std::shared_ptr<app::logger::Logger> logger,
                                                                   std::filesystem::path socketPath,
                                                                   std::chrono::nanoseconds timeout);
  static quill::runtime::Task<StatusCheck> checkDaemonRespondingAt(std::shared_ptr<app::logger::Logger> logger,
                                                                   std::filesystem::path socketPath);
  // The body of a 2xx answer: an object with an integer "pid" (a string of digits too), "version"
  // and an optional "processToken". Raises for anything else.
  static StatusCheck doParseResponse(const std::string& body);
  static StatusCheckFailureReason classifyRequestFailure(const std::exception_ptr& failure,
                                                         const std::filesystem::path& socketPath);
};

}  // namespace app::daemon::shared
