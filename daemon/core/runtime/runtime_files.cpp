#include "daemon/core/runtime/runtime_files.h"

#include "applib/json/json_files.h"
#include "applib/logger/logger.h"
#include "applib/worker/duration_text.h"
#include "daemon/core/runtime/pid_file.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/process_token.h"
#include "daemon/core/shared/socket_path.h"
#include "kernel/base/errors.h"
#include "kernel/base/whole_file.h"

#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <set>

namespace app::daemon::runtime {

namespace fs = std::filesystem;
using app::daemon::shared::DaemonPaths;
using app::daemon::shared::DaemonSocket;
using app::daemon::shared::DaemonVersion;
using app::daemon::shared::ProcessTokenFuncs;
using quill::util::IllegalArgumentException;
using quill::util::IOException;

namespace {

constexpr std::array<std::pair<StartupPhase, std::string_view>, 6> kPhases = {{
    {StartupPhase::LOCK_ACQUIRED, "LOCK_ACQUIRED"},
    {StartupPhase::LOADING_STORAGE, "LOADING_STORAGE"},
    {StartupPhase::CONFIGURING, "CONFIGURING"},
    {StartupPhase::SERVER_STARTING, "SERVER_STARTING"},
    {StartupPhase::SERVER_RESTARTING, "SERVER_RESTARTING"},
    {StartupPhase::SERVER_STARTED, "SERVER_STARTED"},
}};

const std::shared_ptr<app::logger::TaggedLogger>& socketLog() {
  static const auto logger = app::logger::taggedLogger("socket-file");
  return logger;
}
const std::shared_ptr<app::logger::TaggedLogger>& processLog() {
  static const auto logger = app::logger::taggedLogger("process-info");
  return logger;
}
const std::shared_ptr<app::logger::TaggedLogger>& installationLog() {
  static const auto logger = app::logger::taggedLogger("installation-process-info");
  return logger;
}

std::string tokenText(const std::optional<std::string>& token) { return token.value_or("null"); }

// Missing file: ENOENT as a NoSuchFile failure of its own kind.
QUILL_DECLARE_ERROR(NoSuchFileException, IOException);

std::string readText(const fs::path& path) {
  try {
    return quill::util::ReadWholeFile(path);
  } catch (const quill::util::FileReadException& failure) {
    if (failure.missing()) throw NoSuchFileException(path.string());
    throw IOException("Cannot read " + path.string(), std::current_exception());
  }
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw IOException("Cannot write " + path.string());
}

// The JSON library's default reading: exactly these keys, no other.
nlohmann::json strictObject(const std::string& text, std::initializer_list<std::string_view> keys) {
  auto json = nlohmann::json::parse(text);
  if (!json.is_object()) throw IllegalArgumentException("Expected a JSON object");
  std::set<std::string, std::less<>> expected(keys.begin(), keys.end());
  for (const auto& [key, value] : json.items()) {
    if (!expected.count(key)) throw IllegalArgumentException("Encountered an unknown key '" + key + "'");
  }
  for (auto key : keys) {
    if (!json.contains(key)) throw IllegalArgumentException("Field '" + std::string(key) + "' is required");
  }
  return json;
}

std::string stringField(const nlohmann::json& json, const char* key) {
  if (!json.at(key).is_string()) throw IllegalArgumentException(std::string("Expected a string for '") + key + "'");
  return json.at(key).get<std::string>();
}
int64_t integerField(const nlohmann::json& json, const char* key) {
  const auto& value = json.at(key);
  if (!value.is_number_integer()) throw IllegalArgumentException(std::string("Expected an integer for '") + key + "'");
  return value.get<int64_t>();
}
std::optional<std::string> tokenField(const nlohmann::json& json) {
  if (json.at("processToken").is_null()) return std::nullopt;
  return stringField(json, "processToken");
}
nlohmann::ordered_json tokenJson(const std::optional<std::string>& token) {
  return token ? nlohmann::ordered_json(*token) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view phaseName(StartupPhase phase) { return kPhases[static_cast<size_t>(phase)].second; }

std::optional<StartupPhase> phaseFromName(std::string_view name) {
  for (const auto& [phase, text] : kPhases) {
    if (text == name) return phase;
  }
  return std::nullopt;
}

std::string DaemonStartupProcessInfo::text() const {
  return "version=" + version + ", pid=" + std::to_string(pid) + ", processToken=" + tokenText(processToken) +
         ", age=" + app::worker::durationText(std::chrono::nanoseconds(ageNanos)) + ", phase=" + std::string(phaseName(phase));
}

std::string DaemonInstallationProcessInfo::text() const {
  return "version=" + version + ", pid=" + std::to_string(pid) + ", processToken=" + tokenText(processToken);
}

// ---- socket_info

fs::path SocketInfoFuncs::socketInfoPath() { return DaemonPaths::dataDirectory() / "socket_info"; }

void SocketInfoFuncs::writeSocketInfo(const fs::path& file, const std::string& socketPath) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  writeText(file, socketPath);
}

void SocketInfoFuncs::writeDaemonSocketInfoSafe() {
  try {
    writeSocketInfo(socketInfoPath(), DaemonSocket::socketPath());
  } catch (...) {
    socketLog()->warn("Failed to write socket file " + shared::makeAbsolute(socketInfoPath()).string(), std::current_exception());
  }
}

std::optional<std::string> SocketInfoFuncs::readSocketInfoSafe(const fs::path& file) {
  try {
    std::string text = readText(file);
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
  } catch (const NoSuchFileException&) {
    return std::nullopt;
  } catch (...) {
    socketLog()->warn("Failed to read socket file " + shared::makeAbsolute(file).string(), std::current_exception());
    return std::nullopt;
  }
}

std::optional<std::string> SocketInfoFuncs::readDaemonSocketInfoSafe() { return readSocketInfoSafe(socketInfoPath()); }

// ---- process_info.json

fs::path StartupProcessInfoFuncs::startupProcessInfoFilePath() { return DaemonPaths::dataDirectory() / "process_info.json"; }

void StartupProcessInfoFuncs::atomicWrite(const fs::path& target, const std::string& text) {
  fs::path temporary = target;
  temporary += ".inprogress";
  writeText(temporary, text);
  app::libraries::ex::serialization::json::atomicMoveTo(temporary, target);
}

std::string StartupProcessInfoFuncs::encode(const DaemonStartupProcessInfo& info) {
  nlohmann::ordered_json json;
  json["version"] = info.version;
  json["pid"] = info.pid;
  json["processToken"] = tokenJson(info.processToken);
  json["ageNanos"] = info.ageNanos;
  json["phase"] = phaseName(info.phase);
  return json.dump();
}

DaemonStartupProcessInfo StartupProcessInfoFuncs::decode(const std::string& text) {
  const auto json = strictObject(text, {"version", "pid", "processToken", "ageNanos", "phase"});
  const auto phase = phaseFromName(stringField(json, "phase"));
  if (!phase) throw IllegalArgumentException("Unknown start-up phase " + stringField(json, "phase"));
  return DaemonStartupProcessInfo{stringField(json, "version"), integerField(json, "pid"), tokenField(json),
                                  integerField(json, "ageNanos"), *phase};
}

void StartupProcessInfoFuncs::writeStartupProcessInfo(const fs::path& path, const DaemonStartupProcessInfo& info) {
  atomicWrite(path, encode(info));
}

void StartupProcessInfoFuncs::writeStartupProcessInfoSafe(const fs::path& path, const DaemonStartupProcessInfo& info) {
  try {
    writeStartupProcessInfo(path, info);
  } catch (...) {
    processLog()->error("Failed to write process info", std::current_exception());
  }
}

std::optional<DaemonStartupProcessInfo> StartupProcessInfoFuncs::readStartupProcessInfoSafe(const fs::path& path) {
  try {
    return decode(readText(path));
  } catch (const NoSuchFileException&) {
    processLog()->debug("Failed to read heartbeat");
    return std::nullopt;
  } catch (...) {
    processLog()->error("Failed to read heartbeat", std::current_exception());
    return std::nullopt;
  }
}

std::optional<ProcessHandle> StartupProcessInfoFuncs::resolveProcessHandle(const DaemonStartupProcessInfo& info) {
  if (info.pid <= 0) return std::nullopt;
  if (info.processToken) {
    if (ProcessTokenFuncs::processTokenSafe(info.pid) != info.processToken) return std::nullopt;
    return ProcessHandle::of(info.pid);
  }
  processLog()->warn("No process token for " + std::to_string(info.pid) + ", falling back to the command-line match");
  return PidFileFuncs::daemonProcessHandle(info.pid);
}

std::optional<DaemonProcess> StartupProcessInfoFuncs::findDaemonProcessSafe(const DaemonStartupProcessInfo& info) {
  try {
    auto handle = resolveProcessHandle(info);
    if (!handle) return std::nullopt;
    return DaemonProcess{info, *handle};
  } catch (...) {
    processLog()->error("Cannot find daemon process", std::current_exception());
    return std::nullopt;
  }
}

std::optional<DaemonProcess> StartupProcessInfoFuncs::findDaemonProcessSafe(const fs::path& path) {
  const auto info = readStartupProcessInfoSafe(path);
  if (!info) return std::nullopt;
  return findDaemonProcessSafe(*info);
}

std::optional<DaemonProcess> StartupProcessInfoFuncs::findDaemonProcessSafe() {
  return findDaemonProcessSafe(startupProcessInfoFilePath());
}

// ---- installation_process_info.json

fs::path InstallationProcessInfoFuncs::installationProcessInfoFilePath() {
  return DaemonPaths::dataDirectory() / "installation_process_info.json";
}

std::string InstallationProcessInfoFuncs::encode(const DaemonInstallationProcessInfo& info) {
  nlohmann::ordered_json json;
  json["version"] = info.version;
  json["pid"] = info.pid;
  json["processToken"] = tokenJson(info.processToken);
  return json.dump();
}

DaemonInstallationProcessInfo InstallationProcessInfoFuncs::decode(const std::string& text) {
  const auto json = strictObject(text, {"version", "pid", "processToken"});
  return DaemonInstallationProcessInfo{stringField(json, "version"), integerField(json, "pid"), tokenField(json)};
}

void InstallationProcessInfoFuncs::writeInstallationProcessInfo() {
  writeInstallationProcessInfoSafe(installationProcessInfoFilePath(),
                                   {DaemonVersion::CURRENT_STRING(), ProcessTokenFuncs::currentPid(),
                                    ProcessTokenFuncs::currentProcessToken()});
}

void InstallationProcessInfoFuncs::writeInstallationProcessInfoSafe(const fs::path& path,
                                                                    const DaemonInstallationProcessInfo& info) {
  try {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    StartupProcessInfoFuncs::atomicWrite(path, encode(info));
  } catch (...) {
    installationLog()->error("Failed to write installation process info at " + path.string(), std::current_exception());
  }
}

std::optional<DaemonInstallationProcessInfo> InstallationProcessInfoFuncs::readInstallationProcessInfoSafe(const fs::path& path) {
  try {
    return decode(readText(path));
  } catch (const NoSuchFileException&) {
    installationLog()->debug("No installation process info at " + path.string());
    return std::nullopt;
  } catch (...) {
    installationLog()->error("Failed to read installation process info at " + path.string(), std::current_exception());
    return std::nullopt;
  }
}

void InstallationProcessInfoFuncs::deleteInstallationProcessInfo() {
  const auto path = installationProcessInfoFilePath();
  std::error_code error;
  fs::remove(path, error);
  if (error) {
    installationLog()->warn("Failed to delete installation process info at " + path.string(),
                            std::make_exception_ptr(IOException(error.message())));
  }
}

bool InstallationProcessInfoFuncs::validateProcessToken(const DaemonInstallationProcessInfo& info) {
  if (!info.processToken) {
    installationLog()->warn("Cannot validate installation process token for " + std::to_string(info.pid) + ", assuming valid");
    return true;
  }
  return ProcessTokenFuncs::processTokenSafe(info.pid) == info.processToken;
}

std::optional<ProcessHandle> InstallationProcessInfoFuncs::findActiveInstallationProcess(const fs::path& path) {
  const auto info = readInstallationProcessInfoSafe(path);
  if (!info) return std::nullopt;
  auto handle = ProcessHandle::of(info->pid);
  if (!handle || !handle->isAlive() || !validateProcessToken(*info)) return std::nullopt;
  return handle;
}

std::optional<ProcessHandle> InstallationProcessInfoFuncs::activeForeignInstallationProcess() {
  auto handle = findActiveInstallationProcess(installationProcessInfoFilePath());
  if (handle && handle->pid() == ProcessTokenFuncs::currentPid()) return std::nullopt;
  return handle;
}

}  // namespace app::daemon::runtime
