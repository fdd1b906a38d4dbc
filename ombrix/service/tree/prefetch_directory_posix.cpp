#include "ombrix/service/tree/prefetch_directory.h"

// The prefetch walk's directory reading on Linux: readdir, fstatat and readlinkat relative to the
// open directory, the case sensitivity once per device.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <utility>

#include "ombrix/logging/text_forms.h"
#include "ombrix/service/tree/entry_metadata.h"

namespace ombrix::service::tree {

struct PrefetchContext {
  std::shared_ptr<files::TimeLogThrottles> throttles;
  std::map<dev_t, files::CaseSensitivity> case_sensitivity;
};

std::shared_ptr<PrefetchContext> MakePrefetchContext(std::shared_ptr<files::TimeLogThrottles> throttles) {
  return std::make_shared<PrefetchContext>(PrefetchContext{std::move(throttles), {}});
}

namespace {

using files::IoFailure;

std::string Join(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::optional<std::string> ReadLinkAt(int directory, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(directory, name, target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) return target.substr(0, static_cast<std::size_t>(n));
    target.resize(target.size() * 2);
  }
}

class PosixPrefetchDirectory final : public PrefetchDirectory {
 public:
  PosixPrefetchDirectory(DIR* open, std::string path, PrefetchContext& context)
      : open_(open), current_(std::move(path)), context_(context) {}
  ~PosixPrefetchDirectory() override { ::closedir(open_); }
  PosixPrefetchDirectory(const PosixPrefetchDirectory&) = delete;
  PosixPrefetchDirectory& operator=(const PosixPrefetchDirectory&) = delete;

  std::optional<protocol::WalkDirectoryEntry> Next(std::deque<std::string>& below) override {
    while (!reader_failed_) {
      errno = 0;
      dirent* entry = ::readdir(open_);
      if (!entry) {
        if (errno == 0) return std::nullopt;
        reader_failed_ = true;
        return protocol::WalkDirectoryEntry{{}, Failed(IoFailure::Os(errno))};
      }
      std::string name = entry->d_name;
      if (name != "." && name != "..") return EntryOf(name, below);
    }
    return std::nullopt;
  }

 private:
  static protocol::WalkDirectoryEntry::Info Failed(const IoFailure& cause) {
    return protocol::WalkDirectoryEntry::Failure{EntryFailureOf(cause)};
  }

  protocol::WalkDirectoryEntry EntryOf(const std::string& name, std::deque<std::string>& below) {
    protocol::WalkDirectoryEntry entry;
    entry.name = logging::LossyUtf8(name);
    struct stat info {};
    if (::fstatat(::dirfd(open_), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      entry.info = Failed(IoFailure::Os(errno));
      return entry;
    }
    std::string path = Join(current_, name);
    auto metadata = EntryMetadataOf(info, path, *context_.throttles);
    if (!S_ISREG(info.st_mode)) metadata.value8.reset();
    if (S_ISLNK(info.st_mode)) {
      if (auto target = ReadLinkAt(::dirfd(open_), name.c_str())) metadata.link = protocol::Path{logging::LossyUtf8(*target)};
    } else if (S_ISDIR(info.st_mode)) {
      below.push_back(path);
      metadata.value12 = CaseSensitivityOfDevice(info.st_dev, path);
    }
    entry.info = protocol::WalkDirectoryEntry::Metadata{std::move(metadata)};
    return entry;
  }

  std::optional<std::int32_t> CaseSensitivityOfDevice(dev_t device, const std::string& path) {
    auto& known_devices = context_.case_sensitivity;
    auto known = known_devices.find(device);
    if (known == known_devices.end()) known = known_devices.emplace(device, files::CaseSensitivityOf(path)).first;
    switch (known->second) {
      case files::CaseSensitivity::kSensitive: return 0;
      case files::CaseSensitivity::kInsensitive: return 1;
      default: return std::nullopt;
    }
  }

  DIR* open_;
  std::string current_;
  PrefetchContext& context_;
  bool reader_failed_ = false;
};

}  // namespace

std::variant<std::unique_ptr<PrefetchDirectory>, IoFailure> OpenPrefetchDirectory(const std::string& path,
                                                                                  PrefetchContext& context) {
  DIR* open = ::opendir(path.c_str());
  if (!open) return IoFailure::Os(errno);
  return std::make_unique<PosixPrefetchDirectory>(open, path, context);
}

}  // namespace ombrix::service::tree
