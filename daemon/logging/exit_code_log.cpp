#include "daemon/logging/exit_code_log.h"

#include "applib/logger/failure_text.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <new>
#include <sstream>

namespace app::daemon::logging {

namespace fs = std::filesystem;
using app::daemon::shared::DaemonExitCode;

namespace {

void appendExisting(const fs::path& file, const std::string& text) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return;
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << text;
}

constexpr std::string_view kBlank = " \t\r\n\f\v";

}  // namespace

void ExitCodeFuncs::appendExitCodeSafe(const fs::path& file, DaemonExitCode code) {
  try {
    nlohmann::ordered_json line;
    line["exitCode"] = code.code();
    line["displayString"] = code.toString();
    appendExisting(file, line.dump() + "\n");
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
  }
}

void ExitCodeFuncs::appendFailureSafe(const fs::path& file, const std::exception_ptr& failure) {
  try {
    std::string text = app::logger::failureReport(failure);
    text.erase(text.find_last_not_of(kBlank) + 1);
    appendExisting(file, text + "\n");
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
  }
}

std::optional<DaemonExitCode> ExitCodeFuncs::readExitCodeSafe(const fs::path& file) {
  try {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::streamoff size = in.tellg();
    in.seekg(size > 4096 ? size - 4096 : 0);
    std::ostringstream raw;
    raw << in.rdbuf();
    std::string text = raw.str();
    const auto end = text.find_last_not_of(kBlank);
    if (end == std::string::npos) return std::nullopt;
    text.erase(end + 1);
    const auto start = text.find_last_of("\r\n");
    const auto json = nlohmann::json::parse(start == std::string::npos ? text : text.substr(start + 1));
    return DaemonExitCode(json.at("exitCode").get<int32_t>());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace app::daemon::logging
