#include "daemon/core/shared/platform/account.h"

#include "daemon/os/files/private_files.h"
#include "kernel/base/errors.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace app::daemon::shared {

namespace fs = std::filesystem;
using quill::util::IllegalStateException;

std::optional<std::string> CurrentAccount::name() {
  if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name) return entry->pw_name;
  return std::nullopt;
}

std::optional<fs::path> CurrentAccount::home() {
  if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir) return fs::path(entry->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> CurrentAccount::executable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

bool CurrentAccount::makeOwnDirectory(const fs::path& directory) {
  if (app::daemon::os::files::makePrivateDirectory(directory) == 0) return true;
  if (errno == EEXIST) return false;
  throw std::system_error(errno, std::generic_category(), "Cannot create " + directory.string());
}

void CurrentAccount::checkOwnedAndClosed(const fs::path& directory) {
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot inspect " + directory.string());
  }
  if (info.st_uid != ::geteuid()) throw IllegalStateException(directory.string() + " belongs to another user");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw IllegalStateException(directory.string() + " can be written by other users");
  }
}

}  // namespace app::daemon::shared
