// The launcher of the Windows build: a ".cmd" script written by the Windows layer.

#include "ombrix/service/bridge/launcher.h"

#include <cerrno>

#include "ombrix/logging/text_forms.h"
#include "ombrix/windows/platform.h"
#include "ombrix/windows/wide_text.h"

namespace ombrix::bridge {

namespace {

namespace fs = std::filesystem;
using service::PathFailure;

int ErrnoOf(const windows::WindowsFailure& failure) {
  if (!failure.hresult) return 0;
  switch (windows::Win32CodeOf(*failure.hresult)) {
    case 2:    // ERROR_FILE_NOT_FOUND
    case 3: return ENOENT;  // ERROR_PATH_NOT_FOUND
    case 5: return EACCES;  // ERROR_ACCESS_DENIED
    case 80:   // ERROR_FILE_EXISTS
    case 183: return EEXIST;  // ERROR_ALREADY_EXISTS
    case 267: return ENOTDIR;  // ERROR_DIRECTORY
    default: return 0;
  }
}

std::u16string Wide(const fs::path& path) { return std::u16string(path.native().begin(), path.native().end()); }

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

}  // namespace

std::variant<std::string, PathFailure> WriteLauncher(const fs::path& agent, const fs::path& directory,
                                                     const std::string& file_prefix,
                                                     const std::optional<std::string>& exact_name) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(directory, ec);
  const fs::path bridge_dir = ec ? directory : absolute;
  const std::string bridge_text = windows::LossyUtf8Of(Wide(bridge_dir));
  if (exact_name && !IsPlainName(*exact_name))
    return PathFailure{lifecycle::IoError(EINVAL, "Invalid external CLI name " + logging::DebugQuote(*exact_name)), bridge_text};
  std::optional<std::u16string> exact;
  if (exact_name) exact = windows::Utf16Of(*exact_name);
  auto written = windows::platform::WriteLauncher(Wide(agent), Wide(bridge_dir), file_prefix, exact);
  if (auto* failure = std::get_if<windows::platform::LauncherFailure>(&written))
    return PathFailure{lifecycle::IoError(ErrnoOf(failure->failure), windows::TextOf(failure->failure)),
                       windows::LossyUtf8Of(failure->path)};
  return windows::LossyUtf8Of(std::get<std::u16string>(written));
}

}  // namespace ombrix::bridge
