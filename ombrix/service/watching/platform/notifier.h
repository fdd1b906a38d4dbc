#pragma once
// The file-change notifier behind the watch controller, one per host system: inotify on Linux
// (notifier_inotify.cpp), ReadDirectoryChangesW on Windows (notifier_windows.cpp). It watches roots
// on a thread of its own and hands every change it sees to its sink, on that thread and in the order
// seen; adding and removing a root wait for that thread to have done it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ombrix/service/watching/watcher.h"

namespace ombrix::service::watching::platform {

inline constexpr std::string_view kWatcherTarget = "ombrix_service::file_watcher";

// Whether `c` separates path components on this host: "/" on Linux, "\" and "/" on Windows.
bool IsSeparator(char c);

class Notifier {
 public:
  using Sink = std::function<void(ChangeEvent)>;

  // None when the system gives no notifier (no inotify instance, no thread).
  static std::unique_ptr<Notifier> Create(Sink sink);
  virtual ~Notifier() = default;

  // Watches `root` (a file, or a directory and everything below it when `recursive`), a relative one
  // against the working directory; the error's text when the system refuses it. A root watched
  // before is watched again.
  virtual std::optional<std::string> Watch(const std::string& root, bool recursive) = 0;
  // Ends the watch of a root as it was added; the error's text when it has none.
  virtual std::optional<std::string> Unwatch(const std::string& root) = 0;
};

}  // namespace ombrix::service::watching::platform
