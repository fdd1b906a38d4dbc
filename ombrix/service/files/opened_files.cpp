#include "ombrix/service/files/opened_files.h"

#include <unistd.h>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"

namespace ombrix::service::files {

namespace {
constexpr std::string_view kDefinitionTarget = "ombrix_service::fs::definition";

// `path` with each byte that starts no valid UTF-8 sequence replaced by U+FFFD.
std::string LossyName(std::string_view path) {
  std::string name;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t length = 1;
    while (length <= 4 && i + length <= path.size() && !logging::IsValidUtf8(path.substr(i, length))) ++length;
    if (length <= 4 && i + length <= path.size()) {
      name.append(path.substr(i, length));
      i += length;
    } else {
      name.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return name;
}
}  // namespace

std::string IdText(OpenedFileId id) { return "OmbrixOpenedFileId(" + std::to_string(id) + ")"; }

FileState::~FileState() {
  if (fd >= 0) ::close(fd);
}

boost::asio::awaitable<LockedFile::Guard> LockedFile::Lock(std::string_view label) {
  auto held = co_await mutex_.Lock(label);
  co_return Guard(&state_, std::move(held));
}

OpenedFileTable::OpenedFileTable(Clock clock) : clock_(std::move(clock)) {}

std::int64_t OpenedFileTable::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
}

OpenedFile OpenedFileTable::Build(int fd, OpenedFileId id, std::shared_ptr<const std::string> path, bool append,
                                  bool auto_close) const {
  auto name = logging::IsValidUtf8(*path) ? *path : LossyName(*path);
  return OpenedFile{id, std::move(path), std::make_shared<LockedFile>(std::move(name), fd), append, auto_close,
                    std::make_shared<std::atomic<std::int64_t>>(Now())};
}

void OpenedFileTable::Register(OpenedFile record) {
  record.last_used->store(Now());
  {
    std::lock_guard lock(mutex_);
    files_.insert_or_assign(record.id, std::move(record));
  }
  open_count_.fetch_add(1);
}

std::optional<OpenedFile> OpenedFileTable::Get(OpenedFileId id) {
  {
    std::lock_guard lock(mutex_);
    if (auto found = files_.find(id); found != files_.end()) {
      found->second.last_used->store(Now());
      return found->second;
    }
  }
  OMBRIX_INFO(kDefinitionTarget, "Tried to retrieve a not registered file", {logging::Raw("file_id", IdText(id))});
  return std::nullopt;
}

std::optional<OpenedFile> OpenedFileTable::Remove(OpenedFileId id) {
  std::optional<OpenedFile> removed;
  {
    std::lock_guard lock(mutex_);
    auto found = files_.find(id);
    if (found == files_.end()) return std::nullopt;
    removed = std::move(found->second);
    files_.erase(found);
  }
  auto count = open_count_.fetch_sub(1) - 1;
  OMBRIX_DEBUG(kDefinitionTarget, "Totally opened files at the moment: " + std::to_string(count));
  return removed;
}

std::vector<OpenedFileId> OpenedFileTable::SweepIdle(std::chrono::nanoseconds idle) {
  auto limit = Now() - idle.count();
  std::vector<OpenedFileId> stale;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : files_)
      if (record.last_used->load() <= limit) stale.push_back(id);
  }
  std::vector<OpenedFileId> closed;
  for (auto id : stale) {
    if (!Remove(id)) continue;
    OMBRIX_INFO(kDefinitionTarget, "Closed an opened file that no call used for the idle time-out",
                {logging::Raw("file_id", IdText(id))});
    closed.push_back(id);
  }
  return closed;
}

}  // namespace ombrix::service::files
