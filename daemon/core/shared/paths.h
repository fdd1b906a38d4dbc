#pragma once
// Where the daemon program keeps its files. Every mode and component takes its directories from here,
// so a launcher and the daemon it starts agree without talking to each other. Each value is computed
// on first use (a failed computation is tried again at the next use) and kept for the process.

#include <filesystem>
#include <optional>
#include <string>

namespace app::daemon::shared {

struct DaemonPaths {
  static constexpr const char* ENV_VELMORA_DAEMON_SNAPSHOT_BASE_PATH = "VELMORA_DAEMON_SNAPSHOT_BASE_PATH";
  static constexpr const char* ENV_VELMORA_DAEMON_DATA_DIRECTORY = "VELMORA_DAEMON_DATA_DIRECTORY";
  static constexpr const char* ENV_VELMORA_DAEMON_CACHE_DIRECTORY = "VELMORA_DAEMON_CACHE_DIRECTORY";
  static constexpr const char* ENV_VELMORA_DAEMON_LOG_DIRECTORY = "VELMORA_DAEMON_LOG_DIRECTORY";
  static constexpr const char* ENV_VELMORA_DAEMON_BUNDLES_DIRECTORY = "VELMORA_DAEMON_BUNDLES_DIRECTORY";
  static constexpr const char* ENV_VELMORA_DAEMON_SOCKET_DIRECTORY = "VELMORA_DAEMON_SOCKET_DIRECTORY";

  static const std::filesystem::path& dataDirectory();
  static const std::filesystem::path& cacheDirectory();
  static const std::filesystem::path& logDirectory();
  static const std::filesystem::path& bundlesDirectory();
  static std::filesystem::path currentBundleDirectory();
  static std::filesystem::path currentDaemonExecutable();

  // The rules, not yet made absolute.
  static std::filesystem::path computeDataDirectory();
  static std::filesystem::path computeCacheDirectory();
  static std::filesystem::path computeLogDirectory();
  static std::filesystem::path computeBundlesDirectory();

  // The variable as a path, exactly as stored; none when absent.
  static std::optional<std::filesystem::path> envPath(const char* variableName);
  static std::filesystem::path userHome();
  static std::filesystem::path getSystemDataDirectory();
  static std::filesystem::path getSystemDaemonDataDirectory();
  static std::filesystem::path getProductPath();          // Velmora/Daemon
  static std::string getBundleDirectoryName();            // velmorad (velmorad.app on macOS)
  static std::filesystem::path getRelativeExecutablePath();  // bin/velmorad

  // Eight lines "PID:", "Socket:", "Executable:", "Bundles dir:", "Logs dir:", "Data dir:", "Cache dir:",
  // "Working dir:", each label padded to 13 columns; raises the socket path's failure.
  static std::string debugInfo();
};

struct EnvFuncs {
  // VELMORA_DAEMON_SNAPSHOT_BASE_PATH is present (an empty value counts); fixed on first use.
  static bool isSnapshotEnvironment();
};

// A relative path resolved against the working directory; nothing else is normalised.
std::filesystem::path makeAbsolute(const std::filesystem::path& path);

}  // namespace app::daemon::shared
