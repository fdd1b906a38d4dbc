#include "ombrix/service/external_cli_dir.h"

#include "ombrix/entry/lifecycle/self_delete.h"
#include "ombrix/logging/log.h"
#include "ombrix/entry/lifecycle/random_text.h"
#include "ombrix/logging/text_forms.h"

#ifdef _WIN32
#include <direct.h>

#include "ombrix/windows/win32/windows_headers.h"
#else
#include <sys/stat.h>
#endif

#include <cerrno>

#include "kernel/base/native_text.h"

namespace ombrix::service {

namespace {

namespace fs = std::filesystem;
[[maybe_unused]] constexpr std::size_t kLongestBesideExecutable = 86;
constexpr int kTemporaryAttempts = 65536;

lifecycle::IoError OsError(int error_number) { return lifecycle::IoError(error_number, logging::OsErrorText(error_number)); }

#ifdef _WIN32
// The system's temporary directory (TMP, TEMP, the profile's, the Windows directory's).
fs::path TemporaryBase() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  return ec ? fs::path(".") : base;
}

// 0, or the errno of the failure.
int MakeOwnDirectory(const fs::path& path) { return ::_wmkdir(path.c_str()) == 0 ? 0 : errno; }

// The executable module's file name.
std::variant<fs::path, lifecycle::IoError> OwnExecutable() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size())
    return lifecycle::IoError(ENOENT, "cannot read the executable's file name (Windows error " + std::to_string(GetLastError()) + ")");
  path.resize(length);
  return fs::path(path);
}
#else
fs::path TemporaryBase() {
  const auto tmpdir = quill::util::EnvironmentVariable("TMPDIR");
  std::error_code ec;
  return tmpdir ? fs::absolute(quill::util::PathOfUtf8(*tmpdir), ec) : fs::path("/tmp");
}

int MakeOwnDirectory(const fs::path& path) { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; }

std::variant<fs::path, lifecycle::IoError> OwnExecutable() {
  std::error_code ec;
  fs::path own = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return OsError(ec.value());
  return own;
}
#endif

std::variant<fs::path, PathFailure> MakeTemporaryDirectory() {
  const fs::path base = TemporaryBase();
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    fs::path candidate = base / quill::util::PathOfUtf8("ombrix-external-cli-" + lifecycle::RandomAlphanumeric(6));
    const int error = MakeOwnDirectory(candidate);
    if (error == 0) return candidate;
    if (error != EEXIST) return PathFailure{OsError(error), quill::util::Utf8OfPath(base)};
  }
  const std::string base_text = quill::util::Utf8OfPath(base);
  return PathFailure{lifecycle::IoError(EEXIST, "too many temporary files exist at path " + logging::DebugQuote(base_text)),
                     base_text};
}

}  // namespace

std::variant<fs::path, PathFailure> ExternalCliDirectory::GetOrCreate(const fs::path& executable) {
  std::lock_guard lock(mutex_);
  if (directory_) return *directory_;
  fs::path own = executable;
  if (own.empty()) {
    auto read = OwnExecutable();
    if (auto* error = std::get_if<lifecycle::IoError>(&read)) return PathFailure{*error, ""};
    own = std::get<fs::path>(std::move(read));
  }
#ifdef _WIN32
  // On Windows the directory is always a new one in the temporary directory.
  std::variant<fs::path, PathFailure> made = MakeTemporaryDirectory();
#else
  const fs::path beside = own.parent_path() / "external-cli";
  std::variant<fs::path, PathFailure> made = beside;
  // A directory left there (by another agent of this executable, or by anyone) is never adopted.
  const std::string beside_text = quill::util::Utf8OfPath(beside);
  const int error = beside_text.size() > kLongestBesideExecutable ? 0 : MakeOwnDirectory(beside);
  if (beside_text.size() > kLongestBesideExecutable || error != 0) {
    if (beside_text.size() <= kLongestBesideExecutable && error != EEXIST) return PathFailure{OsError(error), beside_text};
    made = MakeTemporaryDirectory();
  }
#endif
  if (const auto* path = std::get_if<fs::path>(&made)) {
    OMBRIX_DEBUG("ombrix_service::processes::definition", "Created external CLI dir " + logging::DebugQuote(quill::util::Utf8OfPath(*path)));
    directory_ = *path;
  }
  return made;
}

void ExternalCliDirectory::Set(std::filesystem::path directory) {
  std::lock_guard lock(mutex_);
  directory_ = std::move(directory);
}

std::optional<std::filesystem::path> ExternalCliDirectory::Get() const {
  std::lock_guard lock(mutex_);
  return directory_;
}

std::error_code ExternalCliDirectory::Remove() {
  std::optional<std::filesystem::path> directory;
  {
    std::lock_guard lock(mutex_);
    directory.swap(directory_);
  }
  if (!directory) return {};
  OMBRIX_DEBUG("ombrix::-ext_cli", "Removing external CLI dir " + quill::util::Utf8OfPath(*directory));
  std::error_code ec;
  // A listener that is stopping removes its socket file meanwhile: an entry that vanished during the
  // walk is no failure, so the walk is made again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ec.clear();
    std::filesystem::remove_all(*directory, ec);
    if (ec != std::errc::no_such_file_or_directory || !std::filesystem::exists(std::filesystem::symlink_status(*directory)))
      break;
  }
  if (ec == std::errc::no_such_file_or_directory && !std::filesystem::exists(std::filesystem::symlink_status(*directory)))
    ec.clear();
  return ec;
}

void CleanUpAfterServing(ExternalCliDirectory& bridge, bool self_delete_on_exit) {
  if (auto ec = bridge.Remove()) {
    lifecycle::IoError error(ec.value(), "failed to remove external cli directory: " + ec.message());
    OMBRIX_ERROR("ombrix::grpc_stdio_server", "Failed to remove external cli directory",
                 {logging::Str("err", error.DebugForm())});
  }
  if (self_delete_on_exit) lifecycle::SelfDeleteAndReport();
}

}  // namespace ombrix::service
