// Shell32's ShellExecuteEx for WinUriLauncher; built on Windows only.
#include "daemon/os/win/win_desktop.h"

#include <windows.h>
#include <shellapi.h>

namespace app::daemon::os::win {

namespace {

class NativeShell final : public ShellApi {
 public:
  bool shellExecuteOpen(const std::string& file, int32_t& lastError) override {
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = 0;
    info.lpVerb = "open";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExA(&info)) return true;
    lastError = static_cast<int32_t>(GetLastError());
    return false;
  }
};

}  // namespace

std::shared_ptr<ShellApi> nativeShellApi() { return std::make_shared<NativeShell>(); }

}  // namespace app::daemon::os::win
