#include "ombrix/service/bridge/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ombrix/entry/lifecycle/random_text.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/bridge/wire.h"

namespace ombrix::bridge {

namespace {

namespace fs = std::filesystem;
using service::PathFailure;
constexpr int kAttempts = 65536;
constexpr std::size_t kPrefixBytes = 10;

lifecycle::IoError OsError(int error_number) { return lifecycle::IoError(error_number, logging::OsErrorText(error_number)); }


std::string NamePrefix(const std::string& file_prefix) {
  std::size_t cut = std::min(file_prefix.size(), kPrefixBytes);
  // Back to the start of a character when the cut falls inside one.
  while (cut > 0 && cut < file_prefix.size() && (static_cast<unsigned char>(file_prefix[cut]) & 0xC0) == 0x80) --cut;
  std::string prefix = file_prefix.substr(0, cut);
  for (char& c : prefix)
    if (c == '.' || c == '/') c = '_';
  return prefix + "-";
}

// A new entry named prefix + 4 random characters, made by `make` (which sets errno on failure).
template <class Make>
std::variant<fs::path, PathFailure> MakeUnique(const fs::path& directory, const std::string& prefix, Make make) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fs::path candidate = directory / (prefix + lifecycle::RandomAlphanumeric(4));
    if (make(candidate)) return candidate;
    if (errno != EEXIST) return PathFailure{OsError(errno), directory.string()};
  }
  return PathFailure{lifecycle::IoError(EEXIST, "too many temporary files exist"), directory.string()};
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<lifecycle::IoError> WriteContent(int fd, const fs::path& agent) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(agent, ec);
  if (ec) return OsError(ec.value());
  if (!logging::IsValidUtf8(canonical.string())) return lifecycle::IoError(0, "Cannot convert path to string.");
  struct stat mode {};
  if (::fstat(fd, &mode) != 0) return OsError(errno);
  // Owner only: the group and others get no execute bit.
  int changed;
  do {
    changed = ::fchmod(fd, (mode.st_mode & 0700) | S_IXUSR);
  } while (changed != 0 && errno == EINTR);
  if (changed != 0) return OsError(errno);
  const std::string line = "#!" + canonical.string() + " external-cli\n";
  for (std::size_t written = 0; written < line.size();) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return OsError(n < 0 ? errno : EIO);
    written += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::variant<std::string, PathFailure> WriteLauncher(const fs::path& agent, const fs::path& directory,
                                                     const std::string& file_prefix,
                                                     const std::optional<std::string>& exact_name) {
  const std::string prefix = NamePrefix(file_prefix);
  int fd = -1;
  fs::path launcher;
  if (!exact_name) {
    auto made = MakeUnique(directory, prefix, [&fd](const fs::path& candidate) {
      fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      return fd >= 0;
    });
    if (auto* failure = std::get_if<PathFailure>(&made)) return std::move(*failure);
    launcher = std::get<fs::path>(made);
  } else {
    if (!IsPlainName(*exact_name) || SocketPathOf(*exact_name) == *exact_name)
      return PathFailure{lifecycle::IoError(EINVAL, "Invalid external CLI name " + logging::DebugQuote(*exact_name)),
                         directory.string()};
    auto made = MakeUnique(directory, prefix, [](const fs::path& candidate) { return ::mkdir(candidate.c_str(), 0700) == 0; });
    if (auto* failure = std::get_if<PathFailure>(&made)) return std::move(*failure);
    launcher = std::get<fs::path>(made) / *exact_name;
    fd = ::open(launcher.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return PathFailure{OsError(errno), launcher.string()};
  }
  auto failed = WriteContent(fd, agent);
  ::close(fd);
  if (failed) return PathFailure{std::move(*failed), launcher.string()};
  return launcher.string();
}

}  // namespace ombrix::bridge
