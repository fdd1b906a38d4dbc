#pragma once
// The Windows desktop: the velmora:// scheme under the current user's Software\Classes (the daemon's
// handleUri mode, or a snapshot's launcher), the application manager found from that registration,
// and ShellExecuteEx for URIs. The registry goes through applib's Windows interface; the shell call
// sits behind ShellApi, whose real implementation is built on Windows only.

#include "applib/os/win/registry_helper.h"
#include "daemon/apps/satchel_locator.h"
#include "daemon/os/desktop/desktop.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app::daemon::os::win {

// Reads an environment variable (the process's own in production).
using EnvironmentReader = std::function<std::optional<std::string>(const std::string& name)>;
EnvironmentReader processEnvironment();

// "<directory>\<file>", without doubling a separator the directory ends with.
std::string joinWindowsPath(const std::string& directory, const std::string& file);

class WinUriSchemeHandler final : public app::daemon::os::desktop::SystemUriSchemeHandler {
 public:
  WinUriSchemeHandler(std::shared_ptr<app::os::win::Win32RegistryHelper> registry, std::string daemonExecutable,
                      EnvironmentReader environment = processEnvironment());
  // <directory>\velmora-satchel.exe and the link; nothing is checked on disk.
  std::vector<std::string> appUriHandlerCommand(const std::filesystem::path& location, const std::string& uri) const override;
  // The three registry values; with VELMORA_DAEMON_SNAPSHOT_BASE_PATH and
  // VELMORA_DAEMON_URL_HANDLER_LAUNCHER both set and not blank, the launcher with the base and the
  // executable, else the executable with handleUri.
  quill::runtime::Task<void> registerSystemUriSchemeHandler(quill::runtime::Scope scope) const override;

 private:
  std::shared_ptr<app::os::win::Win32RegistryHelper> registry_;
  std::string daemonExecutable_;
  EnvironmentReader environment_;
};

class WinSatchelAppLocator final : public app::daemon::applications::satchel::SystemSatchelAppLocator {
 public:
  explicit WinSatchelAppLocator(std::shared_ptr<app::os::win::Win32RegistryHelper> registry) : registry_(std::move(registry)) {}
  // The directory of velmora-satchel.exe when the scheme's open command names it.
  std::optional<std::filesystem::path> findSatchelApp() const override;

 private:
  std::shared_ptr<app::os::win::Win32RegistryHelper> registry_;
};

class ShellApi {
 public:
  virtual ~ShellApi() = default;
  // ShellExecuteEx with the verb "open", no flags, nShow 1; false with the thread's last error.
  virtual bool shellExecuteOpen(const std::string& file, int32_t& lastError) = 0;
};
// The real Shell32 call; Windows only.
std::shared_ptr<ShellApi> nativeShellApi();

class WinUriLauncher final : public app::daemon::os::desktop::SystemUriLauncher {
 public:
  explicit WinUriLauncher(std::shared_ptr<ShellApi> shell) : shell_(std::move(shell)) {}
  // On the pool for blocking work; LastNativeErrorException "0x.. ShellExecuteEx <loggable>" on refusal.
  quill::runtime::Task<void> openUri(app::uri::Uri uri) const override;

 private:
  std::shared_ptr<ShellApi> shell_;
};

}  // namespace app::daemon::os::win
