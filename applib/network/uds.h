#pragma once
// Paths and permissions of Unix-domain socket files.

#include <filesystem>
#include <memory>
#include <string_view>

#include "applib/logger/logger.h"
#include "applib/os/os.h"
#include "kernel/runtime/fwd.h"

namespace app::network {

class UnixDomainSocketsUtil {
 public:
  // rwx------
  static constexpr std::filesystem::perms kOwnerOnlyPermissions = std::filesystem::perms::owner_all;

  // 108 on Windows and Linux, 104 on macOS.
  static int32_t getMaxUdsPathLength(os::Os os = os::currentOs());
  // The absolute path's UTF-8 length plus its terminating null must stay below the limit.
  static bool isValidUdsPath(const std::filesystem::path& path, os::Os os = os::currentOs());
  // The same rule for an absolute path given as UTF-8 text.
  static bool fitsUdsAddress(std::string_view utf8AbsolutePath, os::Os os = os::currentOs());
  // Owner-only permissions, set on the pool for blocking work; failures are only logged ("uds"), and
  // only while the calling task is active (a cancellation propagates instead).
  static quill::runtime::Task<void> safeSetPermissions(const std::filesystem::path& path, os::Os os = os::currentOs(),
                                 std::shared_ptr<logger::Logger> log = nullptr);
};

}  // namespace app::network
