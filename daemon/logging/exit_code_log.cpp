#include "daemon/logging/exit_code_log.h"

#include "applib/logger/failure_text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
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

// Strictly typed: "exitCode" a whole number that fits 32 bits, "displayString" a text when present;
// other keys are skipped.
std::optional<DaemonExitCode> decodeExitCodeLine(const nlohmann::json& line) {
  const auto& code = line.at("exitCode");
  if (!code.is_number_integer()) return std::nullopt;
  if (code.is_number_unsigned() && code.get<uint64_t>() > uint64_t{INT32_MAX}) return std::nullopt;
  const auto value = code.get<int64_t>();
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  const auto display = line.find("displayString");
  if (display != line.end() && !display->is_string() && !display->is_null()) return std::nullopt;
  return DaemonExitCode(static_cast<int32_t>(value));
}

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
    return decodeExitCodeLine(json);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace app::daemon::logging
