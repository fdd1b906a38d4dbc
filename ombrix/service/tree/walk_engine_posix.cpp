#include "ombrix/service/tree/walk_calls.h"

// The walk's system calls on Linux: stat and lstat, readdir with its entry types, readlink, read.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ombrix/logging/text_forms.h"
#include "ombrix/service/tree/entry_metadata.h"
#include "ombrix/service/tree/path_separators.h"

namespace ombrix::service::tree {

namespace {

using files::IoFailure;

WalkedKind KindOf(mode_t mode) {
  return static_cast<WalkedKind>(FileTypeNumber(mode));
}

std::variant<struct stat, IoFailure> StatusOf(const std::string& path, bool followed) {
  struct stat info {};
  if ((followed ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0)
    return IoFailure::Os(errno);
  return info;
}

class FileReader final : public ContentReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  std::variant<std::size_t, IoFailure> Read(char* into, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, into, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return IoFailure::Os(errno);
      return static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
};

class PosixWalkCalls final : public WalkCalls {
 public:
  explicit PosixWalkCalls(std::shared_ptr<files::TimeLogThrottles> throttles)
      : throttles_(std::move(throttles)) {}

  std::variant<WalkedKind, IoFailure> FollowedKind(const std::string& path) override {
    if (files::HasNul(path)) return IoFailure::NulInName();
    auto status = StatusOf(path, true);
    if (auto* cause = std::get_if<IoFailure>(&status)) return *cause;
    return KindOf(std::get<struct stat>(status).st_mode);
  }

  std::variant<WalkedAttributes, IoFailure> Attributes(const std::string& path, bool followed) override {
    auto status = StatusOf(path, followed);
    if (auto* cause = std::get_if<IoFailure>(&status)) return *cause;
    const auto& info = std::get<struct stat>(status);
    return WalkedAttributes{EntryMetadataOf(info, path, *throttles_),
                            static_cast<std::uint64_t>(info.st_size)};
  }

  std::variant<std::uint64_t, IoFailure> Size(const std::string& path, bool followed) override {
    auto status = StatusOf(path, followed);
    if (auto* cause = std::get_if<IoFailure>(&status)) return *cause;
    return static_cast<std::uint64_t>(std::get<struct stat>(status).st_size);
  }

  std::variant<std::string, IoFailure> LinkTarget(const std::string& path) override {
    std::string target(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return IoFailure::Os(errno);
      if (static_cast<std::size_t>(n) < target.size())
        return logging::LossyUtf8(target.substr(0, static_cast<std::size_t>(n)));
      target.resize(target.size() * 2);
    }
  }

  WalkedListing List(const std::string& directory) override {
    WalkedListing listing;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) {
      listing.failures.emplace_back(directory, IoFailure::Os(errno));
      return listing;
    }
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (!entry) {
        if (errno != 0) listing.failures.emplace_back(directory, IoFailure::Os(errno));
        break;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      WalkedChild child{JoinPath(directory, name)};
      if (TypeOf(*entry, child, listing)) listing.children.push_back(std::move(child));
    }
    ::closedir(dir);
    return listing;
  }

  std::variant<std::unique_ptr<ContentReader>, IoFailure> OpenContents(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return IoFailure::Os(errno);
    return std::make_unique<FileReader>(fd);
  }

 private:
  // The listed kind of a child; a listing that does not tell it is completed by an lstat.
  static bool TypeOf(const dirent& entry, WalkedChild& child, WalkedListing& listing) {
    switch (entry.d_type) {
      case DT_DIR:
        child.kind = WalkedKind::kDirectory;
        return true;
      case DT_REG:
        child.kind = WalkedKind::kRegular;
        return true;
      case DT_LNK:
        child.kind = WalkedKind::kSymlink;
        return true;
      case DT_UNKNOWN:
        break;
      default:
        child.kind = WalkedKind::kOther;
        return true;
    }
    auto status = StatusOf(child.path, false);
    if (auto* cause = std::get_if<IoFailure>(&status)) {
      listing.failures.emplace_back(child.path, *cause);
      return false;
    }
    child.kind = KindOf(std::get<struct stat>(status).st_mode);
    return true;
  }

  std::shared_ptr<files::TimeLogThrottles> throttles_;
};

}  // namespace

std::unique_ptr<WalkCalls> MakeWalkCalls(std::shared_ptr<files::TimeLogThrottles> throttles) {
  return std::make_unique<PosixWalkCalls>(std::move(throttles));
}

}  // namespace ombrix::service::tree
