#include "ombrix/entry/lifecycle/self_delete.h"

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace ombrix::lifecycle {
namespace {

namespace fs = std::filesystem;
using logging::DebugQuote;
using logging::OsErrorText;

constexpr char kTarget[] = "ombrix::os_extension";

bool HasDeploymentLayout(const fs::path& directory) {
  const std::string name = directory.filename().string();
  if (!name.starts_with(kDeploymentDirectoryPrefix) || name.size() == sizeof kDeploymentDirectoryPrefix - 1) {
    return false;
  }
  struct stat marker;
  return ::lstat((directory / kExtractionMarker).c_str(), &marker) == 0 && S_ISREG(marker.st_mode);
}

}  // namespace

std::optional<IoError> SelfDelete() {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return IoError(ec.value(), "Failed to retrieve current executable: " + OsErrorText(ec.value()));
  return SelfDeleteExecutable(executable.string());
}

std::optional<IoError> SelfDeleteExecutable(const std::string& executable) {
  OMBRIX_INFO(kTarget, "Self-deletion", {logging::Str("binary", executable)});
  if (::unlink(executable.c_str()) != 0) {
    const int error = errno;
    return IoError(error, "Failed to delete " + DebugQuote(executable) + ": " + OsErrorText(error));
  }
  const fs::path parent = fs::path(executable).parent_path();
  if (parent.empty()) return std::nullopt;
  if (!HasDeploymentLayout(parent)) {
    OMBRIX_WARN(kTarget, "Leaving the directory of the Ombrix binary in place: it is not an agent deployment directory",
                {logging::Str("directory", parent.string())});
    return std::nullopt;
  }
  std::error_code ec;
  fs::remove_all(parent, ec);  // a symbolic link is removed itself, never followed
  if (ec) {
    return IoError(ec.value(), "Failed to delete " + DebugQuote(parent.string()) + ": " + OsErrorText(ec.value()));
  }
  return std::nullopt;
}

void SelfDeleteAndReport() {
  if (const auto failure = SelfDelete()) {
    OMBRIX_ERROR("ombrix::grpc_stdio_server", "Failed to remove the Ombrix binary",
                 {logging::Raw("err", failure->DebugForm())});
  }
}

}  // namespace ombrix::lifecycle
