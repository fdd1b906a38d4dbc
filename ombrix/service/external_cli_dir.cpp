#include "ombrix/service/external_cli_dir.h"

#include "ombrix/entry/lifecycle/self_delete.h"
#include "ombrix/logging/log.h"
#include "ombrix/entry/lifecycle/random_text.h"
#include "ombrix/logging/text_forms.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace ombrix::service {

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kLongestBesideExecutable = 86;
constexpr int kTemporaryAttempts = 65536;

lifecycle::IoError OsError(int error_number) { return lifecycle::IoError(error_number, logging::OsErrorText(error_number)); }


std::variant<fs::path, PathFailure> MakeTemporaryDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::error_code ec;
  fs::path base = tmpdir ? fs::absolute(tmpdir, ec) : fs::path("/tmp");
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    fs::path candidate = base / ("ombrix-external-cli-" + lifecycle::RandomAlphanumeric(6));
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) return PathFailure{OsError(errno), base.string()};
  }
  return PathFailure{lifecycle::IoError(EEXIST, "too many temporary files exist at path " + logging::DebugQuote(base.string())),
                     base.string()};
}

}  // namespace

std::variant<fs::path, PathFailure> ExternalCliDirectory::GetOrCreate(const fs::path& executable) {
  std::lock_guard lock(mutex_);
  if (directory_) return *directory_;
  std::error_code ec;
  const fs::path own = executable.empty() ? fs::read_symlink("/proc/self/exe", ec) : executable;
  if (ec) return PathFailure{OsError(ec.value()), ""};
  const fs::path beside = own.parent_path() / "external-cli";
  std::variant<fs::path, PathFailure> made = beside;
  // A directory left there (by another agent of this executable, or by anyone) is never adopted.
  if (beside.string().size() > kLongestBesideExecutable || ::mkdir(beside.c_str(), 0700) != 0) {
    if (beside.string().size() <= kLongestBesideExecutable && errno != EEXIST) return PathFailure{OsError(errno), beside.string()};
    made = MakeTemporaryDirectory();
  }
  if (const auto* path = std::get_if<fs::path>(&made)) {
    OMBRIX_DEBUG("ombrix_service::processes::definition", "Created external CLI dir " + logging::DebugQuote(path->string()));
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
  OMBRIX_DEBUG("ombrix::-ext_cli", "Removing external CLI dir " + directory->string());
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
