#pragma once
// The files that clients opened by id: each record holds the path it was opened with and the file
// state (descriptor, last access, auto-closed flag) behind an asynchronous mutex whose lock and
// release are traced. Ids are handed out once per table, from 0 up. A record that no call has used
// for the idle time-out is closed by the sweep, so that files of clients that vanished do not stay
// open for the agent's lifetime.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ombrix/entry/lifecycle/traceable_mutex.h"

namespace ombrix::service::files {

using OpenedFileId = std::uint64_t;
// "OmbrixOpenedFileId(<n>)"
std::string IdText(OpenedFileId id);

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct FileState {
  enum class Access { kNone, kRead, kWritten };
  int fd = -1;
  Access last_access = Access::kNone;
  bool auto_closed = false;
  FileState() = default;
  explicit FileState(int descriptor) : fd(descriptor) {}
  FileState(const FileState&) = delete;
  FileState& operator=(const FileState&) = delete;
  ~FileState();
};

// The file state and its lock; named after the file's path in the lock traces.
class LockedFile {
 public:
  class Guard {
   public:
    Guard(FileState* state, lifecycle::TraceableMutex::Guard held) : state_(state), held_(std::move(held)) {}
    Guard(Guard&&) noexcept = default;
    FileState* operator->() const { return state_; }

   private:
    FileState* state_;
    lifecycle::TraceableMutex::Guard held_;
  };

  LockedFile(std::string name, int fd) : mutex_(std::move(name)), state_(fd) {}
  // `label` is a static text naming the operation.
  boost::asio::awaitable<Guard> Lock(std::string_view label);

 private:
  lifecycle::TraceableMutex mutex_;
  FileState state_;
};

struct OpenedFile {
  OpenedFileId id = 0;
  std::shared_ptr<const std::string> path;
  std::shared_ptr<LockedFile> file;
  bool append = false;
  bool auto_close = false;
  // Nanoseconds of the table's clock at the last lookup.
  std::shared_ptr<std::atomic<std::int64_t>> last_used;
};

class OpenedFileTable {
 public:
  explicit OpenedFileTable(Clock clock);

  OpenedFileId AllocateId() { return next_id_.fetch_add(1); }
  OpenedFile Build(int fd, OpenedFileId id, std::shared_ptr<const std::string> path, bool append, bool auto_close) const;
  void Register(OpenedFile record);
  // A copy of the record (logged at INFO when there is none); marks it used.
  std::optional<OpenedFile> Get(OpenedFileId id);
  // Removes the entry and answers it (none when there was none). Logs the count of files still open.
  std::optional<OpenedFile> Remove(OpenedFileId id);
  // Removes the entries that no lookup touched for `idle`; answers their ids.
  std::vector<OpenedFileId> SweepIdle(std::chrono::nanoseconds idle);
  std::uint64_t open_count() const { return open_count_.load(); }

 private:
  std::int64_t Now() const;

  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<OpenedFileId, OpenedFile> files_;
  std::atomic<OpenedFileId> next_id_{0};
  std::atomic<std::uint64_t> open_count_{0};
};

}  // namespace ombrix::service::files
