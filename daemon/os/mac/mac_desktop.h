#pragma once
// The macOS desktop: a helper application inside the daemon's bundle registers itself for velmora://
// with LaunchServices and is checked again every 60 s; a snapshot installation gets a script that
// hands links to its handleUri mode; links to the application manager and URIs go through
// /usr/bin/open. LaunchServices sits behind LaunchServicesApi; its binding opens the frameworks at run
// time.

#include "daemon/apps/satchel_locator.h"
#include "daemon/os/desktop/desktop.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::os::mac {

namespace fs = std::filesystem;
using app::daemon::os::process::CommandRunner;

class LaunchServicesApi {
 public:
  virtual ~LaunchServicesApi() = default;
  // The bundle identifier of the scheme's default handler (LSCopyDefaultHandlerForURLScheme).
  virtual std::optional<std::string> defaultHandlerBundleId(const std::string& scheme) = 0;
  // The file-system path of the first application with the identifier.
  virtual std::optional<std::string> applicationPath(const std::string& bundleId) = 0;
};
// CoreFoundation and LaunchServices, opened on first use; where they are missing every answer is none.
std::shared_ptr<LaunchServicesApi> nativeLaunchServices();

struct MacInstallation {
  fs::path bundleDirectory;         // the running program's bundle (velmorad.app)
  fs::path currentBundleDirectory;  // the "current" directory of the bundles
  fs::path daemonExecutable;
  std::optional<std::string> snapshotBase;  // VELMORA_DAEMON_SNAPSHOT_BASE_PATH
  fs::path helperBundle() const { return bundleDirectory / "Contents" / "Helpers" / "Velmora.app"; }
};

class MacUriSchemeHandler final : public app::daemon::os::desktop::SystemUriSchemeHandler {
 public:
  static constexpr const char* HELPER_BUNDLE_ID = "com.velmora.daemon.helper";
  static constexpr const char* SNAPSHOT_URI_HANDLER_SCRIPT_NAME = "snapshot-uri-handler.sh";
  static constexpr std::chrono::seconds DEFAULT_HANDLER_POLL_TIMEOUT{60};
  using Run = std::function<quill::runtime::Task<CommandRunner::CommandResult>(std::vector<std::string> command)>;

  MacUriSchemeHandler(MacInstallation installation, std::shared_ptr<LaunchServicesApi> launchServices, Run run = {});
  // /usr/bin/open -n -a <the application> --args <link>
  std::vector<std::string> appUriHandlerCommand(const fs::path& location, const std::string& uri) const override;
  // The snapshot script, one registration run through the helper, then the periodic check, which
  // registers again whenever another application has become the scheme's default.
  quill::runtime::Task<void> registerSystemUriSchemeHandler(quill::runtime::Scope scope) const override;
  void writeSnapshotUriHandlerScript() const;
  quill::runtime::Task<void> registerViaHelper() const;
  // One periodic check: true when it registered again.
  quill::runtime::Task<bool> checkDefaultHandler() const;

 private:
  MacInstallation installation_;
  std::shared_ptr<LaunchServicesApi> launchServices_;
  Run run_;
};

class MacSatchelAppLocator final : public app::daemon::applications::satchel::SystemSatchelAppLocator {
 public:
  explicit MacSatchelAppLocator(std::shared_ptr<LaunchServicesApi> launchServices) : launchServices_(std::move(launchServices)) {}
  // The application registered as the scheme's default handler.
  std::optional<fs::path> findSatchelApp() const override;

 private:
  std::shared_ptr<LaunchServicesApi> launchServices_;
};

class MacUriLauncher final : public app::daemon::os::desktop::SystemUriLauncher {
 public:
  quill::runtime::Task<void> openUri(app::uri::Uri uri) const override;
};

struct MacFileAccess {
  // True when opening the file for reading fails with EPERM (the privacy protection's refusal); false
  // otherwise, also when the check itself fails. Never blocks on a pipe without a writer.
  static bool isReadDeniedByTccSafe(const fs::path& path);
};

}  // namespace app::daemon::os::mac
