// Shell32's ShellExecuteEx for WinUriLauncher; built on Windows only.
#include "daemon/os/win/win_desktop.h"

#include <windows.h>
#include <shellapi.h>

#include "applib/os/platform/windows_calls.h"

namespace app::daemon::os::win {

namespace {

class NativeShell final : public ShellApi {
 public:
  bool shellExecuteOpen(const std::string& file, int32_t& lastError) override {
    // The wide call: the text is UTF-8, which the ANSI one would read in the system's code page.
    const std::wstring target = app::os::windows_calls::wide(file);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = 0;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (ShellExecuteExW(&info)) return true;
    lastError = static_cast<int32_t>(GetLastError());
    return false;
  }
};

}  // namespace

std::shared_ptr<ShellApi> nativeShellApi() { return std::make_shared<NativeShell>(); }

}  // namespace app::daemon::os::win
