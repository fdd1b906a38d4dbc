// The bridge's launcher file: a fresh name (prefix, 8 random letters or digits, ".cmd"), or a fresh
// directory holding the exact name; then the two lines that start the agent's `external-cli`.

#include "ombrix/windows/win32/windows_headers.h"

#include <random>

#include "ombrix/windows/command_bridge.h"
#include "ombrix/windows/platform.h"
#include "ombrix/windows/wide_text.h"
#include "ombrix/windows/windows_path.h"

namespace ombrix::windows::platform {

namespace {

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

std::string RandomPart(std::mt19937& random) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> pick(0, 61);
  std::string part;
  for (int i = 0; i < 8; ++i) part += kAlphabet[pick(random)];
  return part;
}

// The final path of the agent's executable, links followed, without a verbatim prefix.
std::variant<std::u16string, WindowsFailure> FinalPathOf(const std::u16string& path) {
  HANDLE file = CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return WindowsFailure::System(GetLastError());
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  const DWORD error = length == 0 ? GetLastError() : 0;
  CloseHandle(file);
  if (length == 0 || length >= buffer.size()) return WindowsFailure::System(error);
  return std::u16string(buffer.begin(), buffer.begin() + length);
}

}  // namespace

std::variant<std::u16string, LauncherFailure> WriteLauncher(const std::u16string& agent_path, const std::u16string& bridge_dir,
                                                            const std::string& file_prefix,
                                                            const std::optional<std::u16string>& exact_name) {
  std::random_device device;
  std::mt19937 random(device());
  const std::string prefix = NamePrefixOf(file_prefix);
  HANDLE file = INVALID_HANDLE_VALUE;
  std::u16string launcher;
  WindowsFailure last = WindowsFailure::System(ERROR_FILE_EXISTS);
  auto create = [&](const std::string& name) {
    const std::u16string path = JoinPath(bridge_dir, Utf16Of(name));
    const BOOL made = exact_name ? CreateDirectoryW(Wide(path).c_str(), nullptr)
                                 : (file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                       FILE_ATTRIBUTE_TEMPORARY, nullptr)) != INVALID_HANDLE_VALUE;
    if (made) {
      launcher = path;
      return CreateOutcome::kCreated;
    }
    const DWORD error = GetLastError();
    last = WindowsFailure::System(error);
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateOutcome::kTaken : CreateOutcome::kFailed;
  };
  auto fresh = CreateWithFreshName([&] { return prefix + RandomPart(random) + (exact_name ? "" : ".cmd"); }, create,
                                   [&] { random.seed(device()); });
  if (!fresh.name) {
    if (fresh.exhausted)
      last = WindowsFailure{HresultFromWin32(ERROR_ALREADY_EXISTS),
                            std::string(kTooManyTemporaryFiles) + " at path \"" + LossyUtf8Of(bridge_dir) + "\""};
    return LauncherFailure{last, bridge_dir};
  }
  if (exact_name) {
    launcher = JoinPath(launcher, *exact_name);
    file = CreateFileW(Wide(launcher).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return LauncherFailure{WindowsFailure::System(GetLastError()), launcher};
  } else if (!SetFileAttributesW(Wide(launcher).c_str(), FILE_ATTRIBUTE_NORMAL)) {
    auto failure = WindowsFailure::System(GetLastError());
    CloseHandle(file);
    DeleteFileW(Wide(launcher).c_str());
    return LauncherFailure{failure, launcher};
  }
  auto fail = [&](WindowsFailure failure) {
    CloseHandle(file);
    return LauncherFailure{std::move(failure), launcher};
  };
  auto agent = FinalPathOf(agent_path);
  if (auto* failure = std::get_if<WindowsFailure>(&agent)) return fail(*failure);
  auto agent_text = StrictUtf8Of(std::get<std::u16string>(agent));
  if (!agent_text) return fail(WindowsFailure::Message("ombrix path is not UTF-8"));
  auto launcher_text = StrictUtf8Of(launcher);
  if (!launcher_text) return fail(WindowsFailure::Message("external_cli path is not UTF-8"));
  const std::string content = LauncherContent(*agent_text, *launcher_text);
  DWORD written = 0;
  const BOOL wrote = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  if (auto failure = LauncherWriteFailure(wrote, written, content.size(), wrote ? 0 : GetLastError())) return fail(*failure);
  CloseHandle(file);
  return launcher;
}

}  // namespace ombrix::windows::platform
