#pragma once
// The Linux desktop: the hidden desktop entry velmorad.desktop that makes the daemon's handleUri mode
// the velmora:// handler (taking the scheme from the application manager's entry), the locator that
// reads the application manager's entry, and xdg-open for URIs. The desktop tools run as argument
// vectors through /usr/bin/env, never through a shell.

#include "daemon/apps/satchel_locator.h"
#include "daemon/os/desktop/desktop.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::os::linux_ {

namespace fs = std::filesystem;

// The directories of the user's desktop configuration.
struct DesktopDirectories {
  fs::path userHome;
  fs::path configDir;          // XDG_CONFIG_HOME, else <home>/.config
  fs::path desktopEntriesDir;  // <XDG_DATA_HOME, else <home>/.local/share>/applications
  fs::path daemonDesktopFilePath() const { return desktopEntriesDir / "velmorad.desktop"; }
  fs::path satchelDesktopFilePath() const { return desktopEntriesDir / "velmora-satchel.desktop"; }

  // From the environment now; "Could not determine user home directory" without any home.
  static DesktopDirectories fromEnvironment();
  // fromEnvironment() of the first use, kept for the process.
  static const DesktopDirectories& current();
};

struct ProcessRunResult {
  int32_t exitCode = 0;
  std::string output;  // standard output and error together
  std::string error;   // always empty
  bool operator==(const ProcessRunResult&) const = default;
  std::string Text() const;
};

struct ProtocolHandlerDesktopEntryFuncs {
  static constexpr const char* daemonDesktopFileName = "velmorad.desktop";
  static constexpr const char* schemeHandlerVelmora = "x-scheme-handler/velmora";

  // Writes the entry, takes the scheme from the manager's entry, makes the entry the default.
  static quill::runtime::Task<void> registerUrlHandlerToDaemon(const DesktopDirectories& dirs, const fs::path& executable);
  // The seven lines; for a snapshot installation (VELMORA_DAEMON_SNAPSHOT_BASE_PATH not blank) the
  // wrapper script snapshot_url_handler.sh beside the executable as well, which Exec then names.
  static void writeDesktopFileForDaemon(const fs::path& desktopFilePath, const std::vector<std::string>& protocolNames,
                                        const fs::path& executable, const std::vector<std::string>& executableArguments);
  // Double quotes with `, $, " and \ escaped, when the path holds a character that needs quoting.
  static std::string quoteExecutablePathIfNeeded(const std::string& path);
  // One word the shell reads back unchanged: as is when it holds nothing the shell treats specially.
  static std::string shellWord(const std::string& text);
  static void breakSatchelMimeAssociation(const DesktopDirectories& dirs);
  static quill::runtime::Task<void> setProtocolHandlerToDesktopFile(const DesktopDirectories& dirs, const fs::path& desktopFile,
                                                                    const std::string& protocolName);
  static bool isDaemonDefaultHandler(const DesktopDirectories& dirs);
  // The rest of the first "<key>=" line of the section; none for a missing file or key.
  static std::optional<std::string> getLineFromIniLikeFile(const fs::path& file, const std::string& section, const std::string& key);
  static quill::runtime::Task<ProcessRunResult> runProcessAndGetOutput(std::vector<std::string> command);
  // Logs by exit code (0 debug, 127 warning "<name> not found (..)", else error) and throws for the
  // last with `throwOnFailure`.
  static quill::runtime::Task<void> runProcessAndLogOutput(std::vector<std::string> command, bool throwOnFailure);
};

class LinuxUriSchemeHandler final : public app::daemon::os::desktop::SystemUriSchemeHandler {
 public:
  explicit LinuxUriSchemeHandler(DesktopDirectories dirs = DesktopDirectories::current(), fs::path executable = {});
  // <location>/velmora-satchel and the link.
  std::vector<std::string> appUriHandlerCommand(const fs::path& location, const std::string& uri) const override;
  quill::runtime::Task<void> registerSystemUriSchemeHandler(quill::runtime::Scope scope) const override;

 private:
  DesktopDirectories dirs_;
  fs::path executable_;
};

class LinuxSatchelAppLocator final : public app::daemon::applications::satchel::SystemSatchelAppLocator {
 public:
  explicit LinuxSatchelAppLocator(DesktopDirectories dirs = DesktopDirectories::current()) : dirs_(std::move(dirs)) {}
  // The directory of the program in the first "Exec=" line of velmora-satchel.desktop (cut at " %u").
  std::optional<fs::path> findSatchelApp() const override;

 private:
  DesktopDirectories dirs_;
};

// xdg-open with BROWSER removed from its environment; still running after 2 s counts as done.
class LinuxUriLauncher final : public app::daemon::os::desktop::SystemUriLauncher {
 public:
  static constexpr std::chrono::seconds LIMIT{2};
  quill::runtime::Task<void> openUri(app::uri::Uri uri) const override;
};

}  // namespace app::daemon::os::linux_
