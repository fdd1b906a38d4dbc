#include "ombrix/service/tree/walk_engine.h"

// The walk's system calls on Linux: stat and lstat, readdir with its entry types, readlink, read.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/tree/entry_metadata.h"

namespace ombrix::service::tree {

namespace {

using files::IoFailure;

constexpr std::string_view kDefinitionTarget = "ombrix_service::fs::definition";
constexpr std::size_t kHashBuffer = 256 * 1024;

void Trace(const std::string& message) { OMBRIX_TRACE(kDefinitionTarget, message); }

std::string Join(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The walk's state between steps; every step runs on the blocking pool, one at a time.
class PosixWalkEngine final : public WalkEngine {
 public:
  PosixWalkEngine(std::string root, WalkOptions options, std::shared_ptr<files::TimeLogThrottles> throttles)
      : root_(std::move(root)), options_(options), throttles_(std::move(throttles)) {}

  // The root's failure item, or nothing when the walk can go on.
  std::optional<WalkItem> Start() override {
    struct stat info {};
    if (files::HasNul(root_) || ::stat(root_.c_str(), &info) != 0) {
      auto cause = files::HasNul(root_) ? IoFailure::NulInName() : IoFailure::Os(errno);
      auto failure = WalkFailure::Of(cause, root_, "Failed to get directory entry");
      Trace("Error reading directory entry: " + failure.ShortForm());
      return WalkItem{root_, std::move(failure)};
    }
    if (!Passes(info.st_mode)) {
      auto failure = WalkFailure::Of(IoFailure::Plain("error getting directory entry"), root_, "Failed to get root directory entry");
      Trace("Error reading root directory entry: " + failure.ShortForm());
      return WalkItem{root_, std::move(failure)};
    }
    root_components_ = ComponentCount(root_);
    pending_.push_back({root_, info.st_mode, true});
    return std::nullopt;
  }

  bool done() const override { return pending_.empty(); }
  bool stopped() const override { return stopped_; }

  // Visits records until `limit` items are gathered or nothing is left; failures of a directory's
  // listing come before the directory's own item. `client_gone` is asked before each record: once it
  // answers true the rest of the tree is dropped.
  std::vector<WalkItem> Step(std::size_t limit, const std::function<bool()>& client_gone) override {
    std::vector<WalkItem> items;
    while (!pending_.empty() && items.size() < limit) {
      if (client_gone()) {
        pending_.clear();
        stopped_ = true;
        break;
      }
      Record record;
      if (options_.breadth_first) {
        record = std::move(pending_.front());
        pending_.pop_front();
      } else {
        record = std::move(pending_.back());
        pending_.pop_back();
      }
      auto item = Visit(record);
      if (S_ISDIR(record.mode)) Expand(record.path, items);
      if (item) {
        Trace("Remote entry read: " + logging::DebugQuote(item->path));
        items.push_back(std::move(*item));
      }
    }
    return items;
  }

 private:
  struct Record {
    std::string path;
    mode_t mode = 0;
    // The root's type is that of the object a link there leads to, so its attributes are too.
    bool followed = false;
  };

  bool Passes(mode_t mode) const {
    if (S_ISDIR(mode)) return true;
    if (S_ISREG(mode)) return options_.yield_regular_files;
    if (S_ISLNK(mode)) return options_.yield_symlinks;
    return options_.yield_other_file_types;
  }

  WalkItem Failed(const std::string& path, const IoFailure& cause, const char* message, const char* event) {
    auto failure = WalkFailure::Of(cause, path, message);
    Trace(event + failure.ShortForm());
    return WalkItem{path, std::move(failure)};
  }

  std::optional<WalkItem> Visit(const Record& record) {
    if (S_ISDIR(record.mode) && !options_.yield_directories) return std::nullopt;
    protocol::EntryMetadata metadata;
    metadata.kind = FileTypeNumber(record.mode);
    struct stat info {};
    if (options_.read_metadata) {
      int status = record.followed ? ::stat(record.path.c_str(), &info) : ::lstat(record.path.c_str(), &info);
      if (status != 0)
        return Failed(record.path, IoFailure::Os(errno), "Failed to get metadata", "Error getting metadata': ");
      auto kind = metadata.kind;
      metadata = EntryMetadataOf(info, record.path, *throttles_);
      metadata.kind = kind;  // the listing's type decides
    }
    if (S_ISLNK(record.mode)) {
      IoFailure failure;
      auto target = ReadLink(record.path, failure);
      if (!target) return Failed(record.path, failure, "Failed to read symlink", "Error reading symlink': ");
      metadata.link = protocol::Path{logging::LossyUtf8(*target)};
    }
    if (S_ISREG(record.mode) && options_.file_contents_hash) {
      std::optional<std::uint64_t> size;
      if (options_.read_metadata) size = static_cast<std::uint64_t>(info.st_size);
      auto hash = ContentHash(record.path, size, record.followed);
      if (auto* failure = std::get_if<WalkItem>(&hash)) return std::move(*failure);
      metadata.value11 = std::get<std::uint64_t>(hash);
    }
    return WalkItem{record.path, std::move(metadata)};
  }

  static std::optional<std::string> ReadLink(const std::string& path, IoFailure& failure) {
    std::string target(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) {
        failure = IoFailure::Os(errno);
        return std::nullopt;
      }
      if (static_cast<std::size_t>(n) < target.size()) return target.substr(0, static_cast<std::size_t>(n));
      target.resize(target.size() * 2);
    }
  }

  // XXH3 of the first `size` bytes (the size when the walk read it). Read in pieces rather than
  // mapped, so a file that shrinks meanwhile is hashed as far as it reaches instead of faulting.
  std::variant<std::uint64_t, WalkItem> ContentHash(const std::string& path, std::optional<std::uint64_t> size,
                                                     bool followed) {
    if (!size) {
      struct stat info {};
      if ((followed ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0)
        return Failed(path, IoFailure::Os(errno), "Failed to get metadata for file size",
                      "Error getting metadata for file size': ");
      size = static_cast<std::uint64_t>(info.st_size);
    }
    if (*size == 0) return XXH3_64bits(nullptr, 0);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Failed(path, IoFailure::Os(errno), "Error opening file", "Error opening file ");
    std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
    XXH3_64bits_reset(state.get());
    if (buffer_.empty()) buffer_.resize(kHashBuffer);
    std::uint64_t left = *size;
    while (left > 0) {
      ssize_t n = ::read(fd, buffer_.data(), std::min<std::uint64_t>(left, buffer_.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int error = errno;
        ::close(fd);
        return Failed(path, IoFailure::Os(error), "Error reading file", "Error reading file ");
      }
      if (n == 0) break;
      XXH3_64bits_update(state.get(), buffer_.data(), static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    return XXH3_64bits_digest(state.get());
  }

  void Expand(const std::string& path, std::vector<WalkItem>& items) {
    if (options_.max_depth != kUnlimitedDepth) {
      auto components = ComponentCount(path);
      auto depth = components > root_components_ ? components - root_components_ : 0;
      if (depth >= options_.max_depth) return;
    }
    constexpr const char* kEvent = "Error reading directory entry: ";
    constexpr const char* kMessage = "Failed to get directory entry";
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
      items.push_back(Failed(path, IoFailure::Os(errno), kMessage, kEvent));
      return;
    }
    std::vector<Record> children;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (!entry) {
        if (errno != 0) items.push_back(Failed(path, IoFailure::Os(errno), kMessage, kEvent));
        break;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      Record child{Join(path, name), 0};
      if (!TypeOf(*entry, child, items)) continue;
      if (Passes(child.mode)) children.push_back(std::move(child));
    }
    ::closedir(dir);
    bool descending = options_.alphabetical && !options_.breadth_first;
    std::sort(children.begin(), children.end(), [descending](const Record& a, const Record& b) {
      return descending ? NameBefore(b.path, a.path) : NameBefore(a.path, b.path);
    });
    for (auto& child : children) pending_.push_back(std::move(child));
  }

  // The listed type of a child; a listing that does not tell it is completed by an lstat.
  bool TypeOf(const dirent& entry, Record& child, std::vector<WalkItem>& items) {
    switch (entry.d_type) {
      case DT_DIR: child.mode = S_IFDIR; return true;
      case DT_REG: child.mode = S_IFREG; return true;
      case DT_LNK: child.mode = S_IFLNK; return true;
      case DT_UNKNOWN: break;
      default: child.mode = S_IFIFO; return true;
    }
    struct stat info {};
    if (::lstat(child.path.c_str(), &info) != 0) {
      items.push_back(Failed(child.path, IoFailure::Os(errno), "Failed to get directory entry", "Error reading directory entry: "));
      return false;
    }
    child.mode = info.st_mode;
    return true;
  }

  std::string root_;
  WalkOptions options_;
  std::shared_ptr<files::TimeLogThrottles> throttles_;
  std::size_t root_components_ = 0;
  std::deque<Record> pending_;
  std::string buffer_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<WalkEngine> MakeWalkEngine(std::string root, WalkOptions options,
                                           std::shared_ptr<files::TimeLogThrottles> throttles) {
  return std::make_shared<PosixWalkEngine>(std::move(root), options, std::move(throttles));
}

std::optional<IoFailure> RootFailure(const std::string& root) {
  struct stat info {};
  if (files::HasNul(root)) return IoFailure::NulInName();
  if (::stat(root.c_str(), &info) != 0) return IoFailure::Os(errno);
  return std::nullopt;
}

}  // namespace ombrix::service::tree
