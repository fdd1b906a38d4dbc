#pragma once
// The files through which the launcher and the running daemon meet in the data directory:
// socket_info (the socket path, written in place), process_info.json (the daemon's start-up record)
// and installation_process_info.json (the record of an installing process). The two JSON files are
// written through a ".inprogress" sibling and read strictly: every key required, no other key.

#include "daemon/core/runtime/process_handle.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app::daemon::runtime {

enum class StartupPhase { LOCK_ACQUIRED, LOADING_STORAGE, CONFIGURING, SERVER_STARTING, SERVER_RESTARTING, SERVER_STARTED };
std::string_view phaseName(StartupPhase phase);
std::optional<StartupPhase> phaseFromName(std::string_view name);

struct DaemonStartupProcessInfo {
  std::string version;
  int64_t pid = 0;
  std::optional<std::string> processToken;
  int64_t ageNanos = 0;
  StartupPhase phase = StartupPhase::LOCK_ACQUIRED;
  bool operator==(const DaemonStartupProcessInfo&) const = default;
  // "version=.., pid=.., processToken=.., age=.., phase=.."
  std::string text() const;
};

struct DaemonInstallationProcessInfo {
  std::string version;
  int64_t pid = 0;
  std::optional<std::string> processToken;
  bool operator==(const DaemonInstallationProcessInfo&) const = default;
  std::string text() const;
};

struct DaemonProcess {
  DaemonStartupProcessInfo info;
  ProcessHandle handle;
};

struct SocketInfoFuncs {
  static std::filesystem::path socketInfoPath();
  static void writeSocketInfo(const std::filesystem::path& file, const std::string& socketPath);
  // Logs "Failed to write socket file <path>" and returns.
  static void writeDaemonSocketInfoSafe();
  // The trimmed content; none for a missing file (silently), an empty content, or a read failure.
  static std::optional<std::string> readSocketInfoSafe(const std::filesystem::path& file);
  static std::optional<std::string> readDaemonSocketInfoSafe();
};

struct StartupProcessInfoFuncs {
  static std::filesystem::path startupProcessInfoFilePath();
  // Writes <target>.inprogress, then moves it over the target.
  static void atomicWrite(const std::filesystem::path& target, const std::string& text);
  static std::string encode(const DaemonStartupProcessInfo& info);
  static DaemonStartupProcessInfo decode(const std::string& text);
  static void writeStartupProcessInfo(const std::filesystem::path& path, const DaemonStartupProcessInfo& info);
  static void writeStartupProcessInfoSafe(const std::filesystem::path& path, const DaemonStartupProcessInfo& info);
  static std::optional<DaemonStartupProcessInfo> readStartupProcessInfoSafe(const std::filesystem::path& path);
  // The live process the record names: its token must match, or, without a token, the process must
  // look like the daemon. Only pids above zero are looked up.
  static std::optional<ProcessHandle> resolveProcessHandle(const DaemonStartupProcessInfo& info);
  static std::optional<DaemonProcess> findDaemonProcessSafe(const DaemonStartupProcessInfo& info);
  static std::optional<DaemonProcess> findDaemonProcessSafe(const std::filesystem::path& path);
  static std::optional<DaemonProcess> findDaemonProcessSafe();
};

struct InstallationProcessInfoFuncs {
  static std::filesystem::path installationProcessInfoFilePath();
  static std::string encode(const DaemonInstallationProcessInfo& info);
  static DaemonInstallationProcessInfo decode(const std::string& text);
  static void writeInstallationProcessInfo();
  static void writeInstallationProcessInfoSafe(const std::filesystem::path& path, const DaemonInstallationProcessInfo& info);
  static std::optional<DaemonInstallationProcessInfo> readInstallationProcessInfoSafe(const std::filesystem::path& path);
  static void deleteInstallationProcessInfo();
  static bool validateProcessToken(const DaemonInstallationProcessInfo& info);
  static std::optional<ProcessHandle> findActiveInstallationProcess(const std::filesystem::path& path);
  static std::optional<ProcessHandle> activeForeignInstallationProcess();
};

}  // namespace app::daemon::runtime
