#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/watching/platform/inotify_records.h"
#include "ombrix/service/watching/platform/notifier.h"

namespace ombrix::service::watching::platform {

namespace {

// A rename is the removal of the old name and the creation of the new one.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;

std::string Joined(const std::string& directory, const char* name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

class InotifyNotifier final : public Notifier {
 public:
  InotifyNotifier(int inotify, Sink sink) : inotify_(inotify), sink_(std::move(sink)) {}

  // Lives as long as the process (the controller is never destroyed): its thread is detached.
  void Start() {
    reader_ = std::thread([this] { ReadLoop(); });
    reader_.detach();
  }

  std::optional<std::string> Watch(const std::string& root, bool recursive) override {
    return AddWatch(root, recursive, root);
  }

  std::optional<std::string> Unwatch(const std::string& root) override {
    std::vector<int> released;
    bool found = false;
    {
      std::lock_guard lock(watches_mutex_);
      for (auto it = watches_.begin(); it != watches_.end();) {
        if (it->second.roots.erase(root) > 0) found = true;
        if (it->second.roots.empty()) {
          released.push_back(it->first);
          it = watches_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (!found) return "Watch not found: " + root;
    for (int wd : released) ::inotify_rm_watch(inotify_, wd);
    return std::nullopt;
  }

 private:
  void ReadLoop();
  std::optional<std::string> AddWatch(const std::string& path, bool recursive, const std::string& root);

  int inotify_;
  Sink sink_;
  // Watch descriptors: their path, the roots that use them, and whether they watch a subtree.
  struct WatchedDirectory {
    std::string path;
    std::set<std::string> roots;
    bool recursive = false;
  };
  std::mutex watches_mutex_;
  std::map<int, WatchedDirectory> watches_;
  std::thread reader_;
};

void InotifyNotifier::ReadLoop() {
  OMBRIX_TRACE(kWatcherTarget, "Listening file change events");
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd ready{inotify_, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
    ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return;
    DecodedEvents decoded;
    {
      std::lock_guard lock(watches_mutex_);
      std::map<int, std::string> directory_of;
      for (const auto& [wd, watch] : watches_) directory_of[wd] = watch.path;
      decoded = DecodeInotify(std::string_view(buffer, static_cast<std::size_t>(n)), directory_of);
      for (int wd : decoded.ignored) watches_.erase(wd);
    }
    for (const auto& directory : decoded.new_directories) {
      std::set<std::string> roots;
      {
        std::lock_guard lock(watches_mutex_);
        for (const auto& [wd, watch] : watches_)
          if (watch.recursive && AtOrBelow(directory, watch.path)) roots.insert(watch.roots.begin(), watch.roots.end());
      }
      for (const auto& root : roots) AddWatch(directory, true, root);
    }
    for (auto& event : decoded.events) sink_(std::move(event));
  }
}

std::optional<std::string> InotifyNotifier::AddWatch(const std::string& path, bool recursive, const std::string& root) {
  int wd = ::inotify_add_watch(inotify_, path.c_str(), kMask);
  if (wd < 0) return logging::OsErrorText(errno);
  {
    std::lock_guard lock(watches_mutex_);
    auto& watch = watches_[wd];
    watch.path = path;
    watch.roots.insert(root);
    watch.recursive = watch.recursive || recursive;
  }
  if (!recursive) return std::nullopt;
  // Subdirectories are watched too; links are not followed, so a link cannot make the walk loop.
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> subdirectories;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string child = Joined(path, entry->d_name);
    struct stat info {};
    if (entry->d_type == DT_DIR || (entry->d_type == DT_UNKNOWN && ::lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)))
      subdirectories.push_back(std::move(child));
  }
  ::closedir(dir);
  for (const auto& child : subdirectories) AddWatch(child, true, root);
  return std::nullopt;
}

}  // namespace

bool IsSeparator(char c) { return c == '/'; }

DecodedEvents DecodeInotify(std::string_view buffer, const std::map<int, std::string>& directory_of) {
  DecodedEvents decoded;
  std::size_t at = 0;
  while (at + sizeof(inotify_event) <= buffer.size()) {
    inotify_event header;
    std::memcpy(&header, buffer.data() + at, sizeof header);
    const char* name = header.len > 0 ? buffer.data() + at + sizeof header : nullptr;
    at += sizeof header + header.len;
    if (header.mask & IN_Q_OVERFLOW) {
      decoded.events.push_back({ChangeEvent::Kind::kOther, {}, true});
      continue;
    }
    if (header.mask & IN_IGNORED) {
      decoded.ignored.push_back(header.wd);
      continue;
    }
    auto directory = directory_of.find(header.wd);
    if (directory == directory_of.end()) continue;
    std::string path = name && *name ? Joined(directory->second, name) : directory->second;
    ChangeEvent::Kind kind;
    if (header.mask & (IN_CREATE | IN_MOVED_TO)) {
      kind = ChangeEvent::Kind::kCreate;
      if (header.mask & IN_ISDIR) decoded.new_directories.push_back(path);
    } else if (header.mask & (IN_DELETE | IN_MOVED_FROM)) {
      kind = ChangeEvent::Kind::kRemove;
    } else if (header.mask & (IN_MODIFY | IN_ATTRIB)) {
      kind = ChangeEvent::Kind::kModify;
    } else {
      continue;
    }
    decoded.events.push_back({kind, {std::move(path)}, false});
  }
  return decoded;
}

std::unique_ptr<Notifier> Notifier::Create(Sink sink) {
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify < 0) return nullptr;
  auto notifier = std::make_unique<InotifyNotifier>(inotify, std::move(sink));
  try {
    notifier->Start();
  } catch (const std::system_error&) {
    ::close(inotify);
    return nullptr;
  }
  return notifier;
}

}  // namespace ombrix::service::watching::platform
