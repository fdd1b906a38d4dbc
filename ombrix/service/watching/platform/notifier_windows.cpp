// The Windows notifier: every root is one directory handle with one overlapped ReadDirectoryChangesW
// always pending (the whole subtree for a recursive root), completed through the I/O completion port
// of an io_context that runs on the notifier's own thread. Watching and unwatching are posted to that
// thread and waited for, so a root's handle is only ever touched there. A root that is a file is
// watched through its directory, whose changes of other names are not reported.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <windows.h>

#include <cstring>
#include <future>
#include <map>
#include <thread>

#include "ombrix/logging/log.h"
#include "ombrix/service/watching/platform/directory_changes.h"
#include "ombrix/service/watching/platform/notifier.h"
#include "ombrix/windows/wide_text.h"

namespace ombrix::service::watching::platform {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION |
                          FILE_NOTIFY_CHANGE_SECURITY;
// The largest read a directory on a network share takes.
constexpr std::size_t kReadBytes = 64 * 1024;

std::string SystemErrorText(DWORD code) {
  return error_code(static_cast<int>(code), boost::system::system_category()).message() + " (os error " +
         std::to_string(code) + ")";
}

ChangeEvent Rescan() { return {ChangeEvent::Kind::kOther, {}, true}; }

// The directory and the name of a file's path: "." for a bare name, "C:\" for one on a drive's root.
std::pair<std::string, std::string> SplitFile(const std::string& path) {
  std::size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  if (cut == 0) return {".", path};
  std::string directory = path.substr(0, cut - 1);
  if (directory.empty() || directory.back() == ':') directory = path.substr(0, cut);
  return {directory, path.substr(cut)};
}

std::string LastName(const std::string& path) {
  std::size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  return path.substr(cut);
}

// File names compare without regard to ASCII case, as Windows file systems compare them.
bool SameName(const std::string& a, const std::string& b) {
  return windows::EqualsIgnoringAsciiCase(windows::Utf16Of(a), windows::Utf16Of(b));
}

// One root's handle and its read buffer, which the system may fill until the pending read completes:
// the read's handler holds it until then.
struct DirectoryWatch {
  DirectoryWatch(asio::io_context& io, HANDLE directory, std::string at, bool subtree)
      : handle(io, directory), root(std::move(at)), recursive(subtree), buffer(kReadBytes / sizeof(DWORD)) {}
  asio::windows::stream_handle handle;  // only for its tie to the port, its cancel and its close
  std::string root;
  bool recursive;
  // A file root: its directory (as named in the root) and its name, the one name reported.
  std::optional<std::pair<std::string, std::string>> file;
  bool ended = false;  // unwatched or replaced: what its last read brings is not reported
  std::vector<DWORD> buffer;
};
using WatchPtr = std::shared_ptr<DirectoryWatch>;

class DirectoryNotifier final : public Notifier {
 public:
  explicit DirectoryNotifier(Sink sink) : sink_(std::move(sink)), work_(io_.get_executor()) {}
  ~DirectoryNotifier() override {
    asio::post(io_, [this] {
      for (auto& [root, watch] : watches_) End(*watch);
      watches_.clear();
    });
    work_.reset();  // the thread ends once every cancelled read has come back
    if (worker_.joinable()) worker_.join();
  }

  void Start() {
    worker_ = std::thread([this] {
      OMBRIX_TRACE(kWatcherTarget, "Listening file change events");
      io_.run();
    });
  }

  std::optional<std::string> Watch(const std::string& root, bool recursive) override {
    return OnWorker([&] { return Open(root, recursive); });
  }

  std::optional<std::string> Unwatch(const std::string& root) override {
    return OnWorker([&]() -> std::optional<std::string> {
      auto found = watches_.find(root);
      if (found == watches_.end()) return "Watch not found: " + root;
      End(*found->second);
      watches_.erase(found);
      return std::nullopt;
    });
  }

 private:
  template <class Call>
  std::optional<std::string> OnWorker(Call call) {
    std::packaged_task<std::optional<std::string>()> task(std::move(call));
    auto done = task.get_future();
    asio::post(io_, std::move(task));
    return done.get();
  }

  std::optional<std::string> Open(const std::string& root, bool recursive) {
    const std::u16string wide = windows::Utf16Of(root);
    const DWORD attributes = ::GetFileAttributesW(reinterpret_cast<const wchar_t*>(wide.c_str()));
    if (attributes == INVALID_FILE_ATTRIBUTES) return SystemErrorText(::GetLastError());
    std::optional<std::pair<std::string, std::string>> file;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      file = SplitFile(root);
      recursive = false;
    }
    const std::u16string opened = file ? windows::Utf16Of(file->first) : wide;
    HANDLE directory = ::CreateFileW(reinterpret_cast<const wchar_t*>(opened.c_str()), FILE_LIST_DIRECTORY,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (directory == INVALID_HANDLE_VALUE) return SystemErrorText(::GetLastError());
    auto previous = watches_.find(root);
    // As with one inotify watch per directory, a root asked for recursively once stays recursive.
    const bool subtree = recursive || (previous != watches_.end() && previous->second->recursive);
    WatchPtr watch;
    try {
      watch = std::make_shared<DirectoryWatch>(io_, directory, root, subtree);
      watch->file = std::move(file);
    } catch (const boost::system::system_error& error) {
      ::CloseHandle(directory);
      return SystemErrorText(static_cast<DWORD>(error.code().value()));
    }
    // The first read makes the system record changes from now on; a handle it refuses (a file, say)
    // is no watch.
    if (auto refused = Read(watch)) return SystemErrorText(*refused);
    if (previous != watches_.end()) {
      End(*previous->second);
      previous->second = std::move(watch);
    } else {
      watches_.emplace(root, std::move(watch));
    }
    return std::nullopt;
  }

  // Starts the next read of `watch`; the system's refusal when it would not start it.
  std::optional<DWORD> Read(const WatchPtr& watch) {
    asio::windows::overlapped_ptr pending(io_, [this, watch](const error_code& error, std::size_t bytes) {
      Completed(watch, error, bytes);
    });
    const BOOL started = ::ReadDirectoryChangesW(watch->handle.native_handle(), watch->buffer.data(),
                                                 static_cast<DWORD>(watch->buffer.size() * sizeof(DWORD)),
                                                 watch->recursive ? TRUE : FALSE, kFilter, nullptr, pending.get(), nullptr);
    if (!started) return ::GetLastError();  // no completion comes: `pending` frees its handler unrun
    pending.release();
    return std::nullopt;
  }

  void Completed(const WatchPtr& watch, const error_code& error, std::size_t bytes) {
    if (watch->ended) return;
    if (error && error.value() != ERROR_NOTIFY_ENUM_DIR) {
      // The directory went away (or the handle failed): the root has no watch any more.
      auto found = watches_.find(watch->root);
      if (found != watches_.end() && found->second == watch) watches_.erase(found);
      End(*watch);
      return;
    }
    if (error || bytes == 0) {
      // More changes than the buffer holds: they are lost.
      sink_(Rescan());
    } else {
      const auto* records = reinterpret_cast<const std::byte*>(watch->buffer.data());
      for (auto& event : DecodeDirectoryChanges(records, bytes, watch->file ? watch->file->first : watch->root)) {
        if (watch->file) {
          if (!SameName(LastName(event.paths.front()), watch->file->second)) continue;
          event.paths = {watch->root};
        }
        sink_(std::move(event));
      }
    }
    if (Read(watch)) {
      auto found = watches_.find(watch->root);
      if (found != watches_.end() && found->second == watch) watches_.erase(found);
      End(*watch);
    }
  }

  // The pending read comes back cancelled; the handle closes with the watch's last holder.
  static void End(DirectoryWatch& watch) {
    watch.ended = true;
    error_code ignored;
    watch.handle.cancel(ignored);
  }

  Sink sink_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::map<std::string, WatchPtr> watches_;  // by root as added; touched on the worker only
  std::thread worker_;
};

std::string Joined(const std::string& root, const std::string& name) {
  if (root.empty() || IsSeparator(root.back())) return root + name;
  return root + "\\" + name;
}

}  // namespace

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::vector<ChangeEvent> DecodeDirectoryChanges(const std::byte* records, std::size_t size, const std::string& root) {
  std::vector<ChangeEvent> events;
  constexpr std::size_t kFixed = offsetof(FILE_NOTIFY_INFORMATION, FileName);
  for (std::size_t at = 0; at + kFixed <= size;) {
    FILE_NOTIFY_INFORMATION header;
    std::memcpy(&header, records + at, kFixed);
    if (at + kFixed + header.FileNameLength > size) break;
    std::u16string name(header.FileNameLength / sizeof(char16_t), u'\0');
    std::memcpy(name.data(), records + at + kFixed, name.size() * sizeof(char16_t));
    std::optional<ChangeEvent::Kind> kind;
    switch (header.Action) {
      case FILE_ACTION_ADDED:
      case FILE_ACTION_RENAMED_NEW_NAME: kind = ChangeEvent::Kind::kCreate; break;
      case FILE_ACTION_REMOVED:
      case FILE_ACTION_RENAMED_OLD_NAME: kind = ChangeEvent::Kind::kRemove; break;
      case FILE_ACTION_MODIFIED: kind = ChangeEvent::Kind::kModify; break;
      default: break;
    }
    if (kind) events.push_back({*kind, {Joined(root, windows::LossyUtf8Of(name))}, false});
    if (header.NextEntryOffset == 0) break;
    at += header.NextEntryOffset;
  }
  return events;
}

std::unique_ptr<Notifier> Notifier::Create(Sink sink) {
  auto notifier = std::make_unique<DirectoryNotifier>(std::move(sink));
  try {
    notifier->Start();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return notifier;
}

}  // namespace ombrix::service::watching::platform
