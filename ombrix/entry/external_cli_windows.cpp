// The Windows client of the external-command bridge: the bridge's named pipe, named after the
// launcher (ombrix/windows/bridge_client.h), with the launch data of this process.

#include "ombrix/entry/external_cli.h"

#include "ombrix/entry/process_environment.h"

#include "ombrix/entry/lifecycle/process_exit.h"
#include "ombrix/logging/backtrace.h"
#include "ombrix/service/bridge/wire.h"
#include "ombrix/windows/bridge_client.h"
#include "ombrix/windows/bridge_client_host.h"
#include "ombrix/windows/wide_text.h"

#include "ombrix/windows/win32/windows_headers.h"

#include <filesystem>
#include <mutex>
#include <optional>

namespace ombrix::entry {
namespace {

using lifecycle::ExitProcess;

std::optional<std::string> Utf8(const wchar_t* data, std::size_t size) {
  return windows::StrictUtf8Of(std::u16string_view(reinterpret_cast<const char16_t*>(data), size));
}


bridge::Launch LaunchMessage(const std::vector<std::string>& remaining) {
  bridge::Launch launch;
  launch.environment = ProcessEnvironment();
  launch.pid = static_cast<std::int64_t>(GetCurrentProcessId());
  std::wstring exe(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  if (length == 0 || length >= exe.size()) ExitProcess(kExitNoPermission);
  auto exe_name = Utf8(exe.data(), length);
  std::error_code ec;
  const auto workdir = std::filesystem::current_path(ec);
  if (ec || !exe_name) ExitProcess(kExitNoPermission);
  auto workdir_text = Utf8(workdir.native().data(), workdir.native().size());
  if (!workdir_text) ExitProcess(kExitNoPermission);
  launch.exe_name = std::move(*exe_name);
  launch.workdir = std::move(*workdir_text);
  launch.args = remaining;
  return launch;
}

}  // namespace

void RunExternalCliClient(const std::string& entry, const std::vector<std::string>& remaining) {
  const bridge::Launch launch = LaunchMessage(remaining);
  // Kept to the end of the process: the input pump may still be reading from it.
  static auto* host = windows::MakeBridgeClientHost().release();
  windows::BridgeClientEnd end = windows::RunBridgeClient(*host, entry, launch);
  if (end.pump.joinable()) end.pump.detach();
  ExitProcess(end.status);
}

}  // namespace ombrix::entry
