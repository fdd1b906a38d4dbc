#pragma once
// The agent's file-system service for file contents: files opened by id (open, read, seek, write,
// truncate, fstat, close, with automatic closing at the end of a file and reopening with an
// identity check), file information by path, whole-file streaming in both directions, and the
// root directories. One service per agent, shared by every connection.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/entry/lifecycle/bounded_queue.h"
#include "ombrix/service/files/file_info.h"
#include "ombrix/service/files/fs_error.h"
#include "ombrix/service/files/opened_files.h"
#include "ombrix/service/streaming_write.h"
#include "ombrix/transport/incoming_storage.h"

namespace ombrix::service::files {

enum class CreationPolicy { kAllowCreate = 0, kOnlyCreate = 1, kOnlyOpenExisting = 2 };
std::optional<CreationPolicy> CreationPolicyOf(std::int32_t number);

// The identity is a POSIX one (device and inode) or, with `windows_identity`, a Windows one (volume
// and file index); a reopen with the other system's identity is refused.
struct AutoCloseInfo {
  std::uint64_t eof_position = 0;
  bool windows_identity = false;
  std::uint64_t dev = 0, ino = 0;
  std::uint32_t volume_serial_number = 0, file_index_high = 0, file_index_low = 0;
};

struct WriteOptions {
  bool read_allowed = false;
  bool append = false;
  bool truncate = false;
  CreationPolicy creation_policy = CreationPolicy::kAllowCreate;
  bool create_parents = false;
};
struct ReadOptions {
  std::uint64_t read_first_bytes = 0;
  std::optional<std::uint64_t> close_if_bigger_than;
  bool auto_close_after_eof = false;
  std::optional<AutoCloseInfo> reopen;
};
using OpenOptions = std::variant<WriteOptions, ReadOptions>;

struct OpenResult {
  std::optional<AutoCloseInfo> auto_close;
  OpenedFile file;
  std::optional<transport::SharedBytes> first_chunk;
  bool first_chunk_is_last = false;
};

struct ReadResult {
  transport::SharedBytes data;
  std::optional<AutoCloseInfo> auto_close;
};

enum class Whence { kFromStart = 0, kCurrent = 1, kFromEnd = 2 };

// The chunks of a streaming read, 1 to 262,144 bytes each.
using ChunkQueue = lifecycle::BoundedQueue<transport::SharedBytes>;
inline constexpr std::size_t kStreamingChunkSize = 262144;
inline constexpr std::size_t kStreamingReadBuffer = 1048576;

struct FileServiceOptions {
  Clock clock = [] { return std::chrono::steady_clock::now(); };
  // An opened file that no call used for this long is closed.
  std::chrono::nanoseconds idle_timeout = std::chrono::minutes(30);
  // Reads larger than this are cut to it (a read may always return fewer bytes than asked).
  std::size_t max_read = 16u << 20;
};

class FileService : public std::enable_shared_from_this<FileService> {
 public:
  static std::shared_ptr<FileService> Create(FileServiceOptions options = {});

  boost::asio::awaitable<FsOutcome<OpenResult>> OpenFile(std::string path, OpenOptions options);
  boost::asio::awaitable<FsOutcome<ReadResult>> ReadFile(OpenedFileId id, std::uint64_t size,
                                                         std::optional<std::uint64_t> position);
  boost::asio::awaitable<FsOutcome<std::uint64_t>> SeekFile(OpenedFileId id, std::int64_t offset, Whence whence);
  boost::asio::awaitable<FsOutcome<std::uint64_t>> WriteFile(OpenedFileId id, std::optional<std::uint64_t> position,
                                                             transport::SharedBytes data);
  boost::asio::awaitable<FsOutcome<std::monostate>> TruncateFile(OpenedFileId id, std::uint64_t new_size);
  boost::asio::awaitable<FsOutcome<std::monostate>> CloseFile(OpenedFileId id);
  boost::asio::awaitable<StatOutcome> Fstat(OpenedFileId id);
  boost::asio::awaitable<StatOutcome> StatPath(std::string path, SymlinkPolicy policy);

  // Sends the file's content into `chunks` and drops it at the end; success also when the
  // receiver went away. The file work runs on the blocking pool.
  boost::asio::awaitable<FsOutcome<std::monostate>> StreamingRead(std::string path, std::shared_ptr<ChunkQueue::Sender> chunks);
  // The writer of StreamingWrite: creates the parents, opens, then writes each chunk of `chunks`.
  boost::asio::awaitable<WriterOutcome> StreamingWrite(std::shared_ptr<service::ChunkQueue> chunks, WriteTarget target);

  // "/" on Linux; the drives present on Windows ("C:\\" and so on, A first).
  static std::vector<std::string> RootDirectories();

  // Closes the files idle for the time-out now; answers their ids.
  std::vector<OpenedFileId> CloseIdleFiles() { return table_.SweepIdle(options_.idle_timeout); }
  // Runs CloseIdleFiles every `period` on `executor` while the service lives.
  void StartIdleSweep(const boost::asio::any_io_executor& executor, std::chrono::nanoseconds period);

  OpenedFileTable& table() { return table_; }
  const std::shared_ptr<TimeLogThrottles>& throttles() const { return throttles_; }

 private:
  explicit FileService(FileServiceOptions options);

  boost::asio::awaitable<FsOutcome<OpenResult>> Open(std::string path, OpenOptions options);
  boost::asio::awaitable<FsOutcome<ReadResult>> ReadFromOpenedFile(OpenedFileId id, std::uint64_t size,
                                                                   std::optional<std::uint64_t> position);
  boost::asio::awaitable<FsOutcome<std::uint64_t>> WriteAt(OpenedFileId id, std::optional<std::uint64_t> position,
                                                           transport::SharedBytes data);

  FileServiceOptions options_;
  OpenedFileTable table_;
  std::shared_ptr<TimeLogThrottles> throttles_;
};

}  // namespace ombrix::service::files
