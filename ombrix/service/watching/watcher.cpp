#include "ombrix/service/watching/watcher.h"

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"

namespace ombrix::service::watching {

namespace {

constexpr std::string_view kTarget = "ombrix_service::file_watcher";
// A rename is the removal of the old name and the creation of the new one.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;

std::string Joined(const std::string& directory, const char* name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// Whether `inner` is `outer` or below it, whole components compared; a trailing "/" is none.
bool AtOrBelow(std::string inner, std::string outer) {
  while (inner.size() > 1 && inner.back() == '/') inner.pop_back();
  while (outer.size() > 1 && outer.back() == '/') outer.pop_back();
  if (!inner.starts_with(outer)) return false;
  return inner.size() == outer.size() || outer == "/" || inner[outer.size()] == '/';
}

const char* KindName(ChangeEvent::Kind kind) {
  switch (kind) {
    case ChangeEvent::Kind::kCreate: return "Create";
    case ChangeEvent::Kind::kModify: return "Modify";
    case ChangeEvent::Kind::kRemove: return "Remove";
    default: return "Other";
  }
}

}  // namespace

std::string DebugForm(const ChangeEvent& event) {
  std::string paths;
  for (const auto& path : event.paths) paths += (paths.empty() ? "" : ", ") + logging::DebugQuote(path);
  return std::string("Event { kind: ") + KindName(event.kind) + ", paths: [" + paths + "], rescan: " +
         (event.rescan ? "true" : "false") + " }";
}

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

bool Broadcast::Send(ChangeEvent event) {
  std::vector<std::shared_ptr<Receiver>> listening;
  {
    std::lock_guard lock(mutex_);
    for (auto it = receivers_.begin(); it != receivers_.end();) {
      if (auto receiver = it->lock()) {
        listening.push_back(std::move(receiver));
        ++it;
      } else {
        it = receivers_.erase(it);
      }
    }
    if (listening.empty()) return false;
    ring_.push_back(std::move(event));
    if (ring_.size() > kBroadcastSlots) ring_.pop_front();
    ++next_sequence_;
  }
  for (auto& receiver : listening) receiver->arrived_.Notify();
  return true;
}

std::shared_ptr<Broadcast::Receiver> Broadcast::Subscribe() {
  std::lock_guard lock(mutex_);
  auto receiver = std::shared_ptr<Receiver>(new Receiver(shared_from_this(), next_sequence_));
  receivers_.push_back(receiver);
  return receiver;
}

Broadcast::Received Broadcast::Receiver::TryReceive() {
  std::lock_guard lock(owner_->mutex_);
  std::uint64_t oldest = owner_->next_sequence_ - owner_->ring_.size();
  if (next_ < oldest) {
    Lagged lagged{oldest - next_};
    next_ = oldest;
    return lagged;
  }
  if (next_ == owner_->next_sequence_) return std::monostate{};
  return owner_->ring_[static_cast<std::size_t>(next_++ - oldest)];
}

boost::asio::awaitable<std::variant<ChangeEvent, Broadcast::Lagged>> Broadcast::Receiver::Receive() {
  for (;;) {
    auto received = TryReceive();
    if (auto* event = std::get_if<ChangeEvent>(&received)) co_return std::move(*event);
    if (auto* lagged = std::get_if<Lagged>(&received)) co_return *lagged;
    co_await arrived_.Wait();
  }
}

WatchController& WatchController::Get() {
  // Lives as long as the process: its reading thread never has to be stopped.
  static WatchController* controller = new WatchController();
  return *controller;
}

WatchController::WatchController() : broadcast_(Broadcast::Create()) {
  OMBRIX_TRACE(kTarget, "Initializing controller");
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ >= 0) {
    try {
      reader_ = std::thread([this] { ReadLoop(); });
      reader_.detach();
    } catch (const std::system_error&) {
      ::close(inotify_);
      inotify_ = -1;
    }
  }
  OMBRIX_TRACE(kTarget, "Controller initialized");
}

WatchController::~WatchController() = default;

void WatchController::ReadLoop() {
  OMBRIX_TRACE(kTarget, "Listening file change events");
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
    for (auto& event : decoded.events) {
      OMBRIX_TRACE(kTarget, "Event received: " + DebugForm(event));
      auto text = DebugForm(event);
      if (broadcast_->Send(std::move(event))) {
        OMBRIX_TRACE(kTarget, "Event sent");
      } else {
        OMBRIX_TRACE(kTarget, "Error sending event SendError(" + text + ")");
      }
    }
  }
}

std::optional<std::string> WatchController::AddWatch(const std::string& path, bool recursive, const std::string& root) {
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

std::variant<std::uint32_t, std::string> WatchController::AddRootsLocked(std::map<std::string, bool> roots) {
  std::lock_guard lock(mutex_);
  if (inotify_ < 0) return std::string("Uninitialized watcher");
  std::vector<std::string> recursive;
  for (const auto& [path, flag] : roots)
    if (flag) recursive.push_back(path);
  std::uint32_t added = 0;
  for (const auto& [path, flag] : roots) {
    bool covered = !flag && std::any_of(recursive.begin(), recursive.end(), [&](const auto& r) { return AtOrBelow(path, r); });
    if (covered) continue;
    std::string mode = flag ? "true" : "false";
    OMBRIX_TRACE(kTarget, "Adding root " + path + " (recursive: " + mode + ")");
    if (auto error = AddWatch(path, flag, path)) {
      OMBRIX_DEBUG(kTarget, "ERROR: " + *error + ": " + path);
      continue;
    }
    ++added;
    roots_.insert(path);
    OMBRIX_DEBUG(kTarget, "New root " + path + " (recursive: " + mode + ")");
  }
  return added;
}

bool WatchController::UnwatchOne(const std::string& path) {
  if (inotify_ < 0) {
    OMBRIX_TRACE(kTarget, "Watcher hasn't been initialized, unwatched ignored: " + path);
    return false;
  }
  std::vector<int> released;
  bool found = false;
  {
    std::lock_guard lock(watches_mutex_);
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->second.roots.erase(path) > 0) found = true;
      if (it->second.roots.empty()) {
        released.push_back(it->first);
        it = watches_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!found) {
    OMBRIX_TRACE(kTarget, "Watcher unwatch failed: Watch not found: " + path);
    return false;
  }
  for (int wd : released) ::inotify_rm_watch(inotify_, wd);
  broadcast_->Send({ChangeEvent::Kind::kOther, {std::string(kUnwatchMarker)}, false});
  OMBRIX_INFO(kTarget, "Unwatched root " + path);
  return true;
}

bool WatchController::UnwatchRootLocked(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (path == "/") {
    OMBRIX_INFO(kTarget, "Removing all watch roots");
    bool all = true;
    for (const auto& root : std::set<std::string>(roots_)) all = UnwatchOne(root) && all;
    roots_.clear();
    return all;
  }
  auto known = std::find_if(roots_.begin(), roots_.end(), [&](const std::string& root) {
    return AtOrBelow(path, root) && AtOrBelow(root, path);
  });
  if (known == roots_.end()) {
    OMBRIX_TRACE(kTarget, "Watch path not found, unwatch ignored: " + path);
    return false;
  }
  return UnwatchOne(*known);
}

std::variant<std::shared_ptr<Broadcast::Receiver>, std::string> WatchController::SubscribeLocked() {
  std::lock_guard lock(mutex_);
  if (inotify_ < 0) return std::string("Uninitialized watcher");
  OMBRIX_INFO(kTarget, "New receiver subscribed");
  return broadcast_->Subscribe();
}

// The three operations run in their spans and record their outcome there.
namespace {

class OperationSpan {
 public:
  OperationSpan(std::string_view name, std::vector<logging::Field> fields = {})
      : span_(logging::CategorySpanIfEnabled(logging::Level::Debug, name, kTarget, std::move(fields))) {
    if (span_) entered_.emplace(*span_);
  }

 private:
  std::optional<logging::Span> span_;
  std::optional<logging::SpanGuard> entered_;
};

void ReportError(const std::string& error) { OMBRIX_DEBUG(kTarget, "", {logging::Raw("error", logging::DebugQuote(error))}); }

}  // namespace

std::variant<std::uint32_t, std::string> WatchController::AddRoots(std::map<std::string, bool> roots) {
  OperationSpan span("ombrix::-file_watcher::add_roots");
  auto outcome = AddRootsLocked(std::move(roots));
  if (auto* error = std::get_if<std::string>(&outcome)) {
    ReportError(*error);
  } else {
    OMBRIX_TRACE(kTarget, "", {logging::Raw("return", std::to_string(std::get<std::uint32_t>(outcome)))});
  }
  return outcome;
}

bool WatchController::UnwatchRoot(const std::string& path) {
  OperationSpan span("ombrix::-file_watcher::unwatch_root", {logging::Str("path", path)});
  const bool removed = UnwatchRootLocked(path);
  OMBRIX_TRACE(kTarget, "", {logging::Raw("return", removed ? "true" : "false")});
  return removed;
}

std::variant<std::shared_ptr<Broadcast::Receiver>, std::string> WatchController::Subscribe() {
  OperationSpan span("ombrix::-file_watcher::subscribe");
  auto outcome = SubscribeLocked();
  if (auto* error = std::get_if<std::string>(&outcome)) {
    ReportError(*error);
  } else {
    OMBRIX_TRACE(kTarget, "", {logging::Raw("return", "Receiver")});
  }
  return outcome;
}

}  // namespace ombrix::service::watching
