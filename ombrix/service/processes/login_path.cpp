// The search path of the user's login environment, read through the environment service and kept
// for 30 seconds.

#include <chrono>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/processes/process_service.h"

namespace ombrix::service::processes {

namespace {
namespace asio = boost::asio;
constexpr std::string_view kDefinition = "ombrix_service::processes::definition";
}

asio::awaitable<std::string> ProcessService::SearchPath() {
  auto guard = co_await path_mutex_.Lock();
  if (logging::Enabled(logging::Level::Trace, kDefinition))
    OMBRIX_TRACE(kDefinition, "Last cached PATH env variable",
                 {logging::Raw("cache_guard", path_cache_ ? "Some(" + logging::DebugQuote(*path_cache_->value) + ")" : "None")});
  const auto now = std::chrono::steady_clock::now();
  if (path_cache_ && path_cache_->read_at + std::chrono::seconds(30) > now) co_return *path_cache_->value;
  auto outcome = co_await GetEnvironmentVariables(EnvMode::kLoginNonInteractive);
  std::vector<std::string> entries;
  if (auto* error = std::get_if<std::string>(&outcome)) {
    OMBRIX_WARN(kDefinition, "Error during getting non-interactive environment variables for resolving PATH variable",
                {logging::Str("err", *error)});
  } else {
    entries = std::move(std::get<0>(outcome));
  }
  std::optional<std::string> path;
  for (const auto& entry : entries) {
    auto equals = entry.find('=');
    if (!IsSearchPathName(std::string_view(entry).substr(0, equals))) continue;
    path = equals == std::string::npos ? "" : entry.substr(equals + 1);
    break;
  }
  if (!path) {
    OMBRIX_WARN(kDefinition, "Could not find PATH variable in environment. Treat PATH as empty.");
    path = "";
  }
  path_cache_ = CachedPath{std::make_shared<const std::string>(*path), std::chrono::steady_clock::now()};
  co_return *path;
}

}  // namespace ombrix::service::processes
