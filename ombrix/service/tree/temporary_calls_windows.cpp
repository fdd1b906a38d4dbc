#include <cerrno>
#include <random>

#include "ombrix/service/files/windows_forms.h"
#include "ombrix/service/tree/error_numbers.h"
#include "ombrix/service/tree/temporary_calls.h"
#include "ombrix/service/tree/windows_paths.h"
#include "ombrix/windows/tree_calls.h"
#include "ombrix/windows/windows_path.h"

namespace ombrix::service::tree {

using files::IoFailureOf;

std::uint64_t SystemSeed(std::uint64_t fallback) {
  try {
    std::random_device source;  // the system's generator (rand_s) in this runtime
    return (std::uint64_t{source()} << 32) | source();
  } catch (const std::exception&) {  // no random source: the caller's value
    return fallback;
  }
}

std::string DefaultTemporaryDirectory() { return ServicePath(windows::platform::TemporaryDirectory()); }

std::string JoinedName(const std::string& directory, const std::string& name) {
  return directory + (directory.empty() || windows::IsSeparator(directory.back()) ? "" : "\\") + name;
}

std::optional<files::IoFailure> CreateExclusive(const std::string& path, bool directory) {
  const auto native = NativePath(path);
  auto failure = directory ? windows::platform::MakeDirectory(native) : windows::platform::CreateNewFile(native);
  if (failure) return IoFailureOf(*failure);
  return std::nullopt;
}

bool NameTaken(const files::IoFailure& cause) { return ErrorNumberOf(cause) == EEXIST; }

}  // namespace ombrix::service::tree
