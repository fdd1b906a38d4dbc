#include "ombrix/service/files/file_service.h"

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/caching/request_scope.h"
#include "ombrix/service/files/operation_span.h"
#include "ombrix/service/files/platform_files.h"

namespace ombrix::service::files {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDefinitionTarget = "ombrix_service::fs::definition";
constexpr std::string_view kContentTarget = "ombrix::-fs_file_content";

using platform::Fd;
using platform::OpenPath;

// The DEBUG `error` event of a failed operation, or the TRACE `return` event of a small result.
template <class T, class Text>
void Report(const FsOutcome<T>& outcome, Text return_text) {
  if (const auto* failure = std::get_if<FsFailure>(&outcome)) {
    ReportError(failure->DebugForm());
  } else {
    ReportReturn([&] { return return_text(std::get<0>(outcome)); });
  }
}

// The open mode of a write.
platform::OpenMode WriteMode(bool read_allowed, bool append, bool truncate, CreationPolicy policy) {
  return platform::OpenMode{true, read_allowed, append, truncate, policy};
}

struct ChunkOutcome {
  enum class What { kBytes, kClosedAtEof, kAlreadyClosed, kFailure } what = What::kBytes;
  std::size_t count = 0;
  IoFailure error;
  AutoCloseInfo info;

  static ChunkOutcome Of(What what, std::size_t count = 0) { return {what, count, {}, {}}; }
  static ChunkOutcome Failed(IoFailure error) { return {What::kFailure, 0, std::move(error), {}}; }
};

// One read into `buffer` under the file's lock; at the end of an auto-closing file, marks it closed.
// The system calls run on the blocking pool while the lock is held: a pipe or a slow disk holds up
// this call only, not the connection's loop.
ChunkOutcome ReadChunkNow(std::optional<std::uint64_t> position, bool auto_close, const std::string& path,
                          FileState& state, char* buffer, std::size_t size) {
  state.last_access = FileState::Access::kRead;
  std::variant<std::size_t, IoFailure> read;
  if (!position) {
    read = platform::ReadSome(state.fd, buffer, size);
  } else {
    auto saved = platform::Seek(state.fd, 0, Whence::kCurrent);
    if (auto* failure = std::get_if<IoFailure>(&saved)) return ChunkOutcome::Failed(std::move(*failure));
    auto moved = platform::Seek(state.fd, static_cast<std::int64_t>(*position), Whence::kFromStart);
    if (auto* failure = std::get_if<IoFailure>(&moved)) return ChunkOutcome::Failed(std::move(*failure));
    read = platform::ReadSome(state.fd, buffer, size);
    // The offset stays where the caller had it, also after a failed read.
    auto back = platform::Seek(state.fd, static_cast<std::int64_t>(std::get<std::uint64_t>(saved)), Whence::kFromStart);
    if (auto* failure = std::get_if<IoFailure>(&read)) return ChunkOutcome::Failed(std::move(*failure));
    if (auto* failure = std::get_if<IoFailure>(&back)) return ChunkOutcome::Failed(std::move(*failure));
  }
  if (auto* failure = std::get_if<IoFailure>(&read)) return ChunkOutcome::Failed(std::move(*failure));
  const std::size_t count = std::get<std::size_t>(read);
  if (count > 0 || !auto_close) return ChunkOutcome::Of(ChunkOutcome::What::kBytes, count);
  auto offset = platform::Seek(state.fd, 0, Whence::kCurrent);
  if (auto* failure = std::get_if<IoFailure>(&offset)) return ChunkOutcome::Failed(std::move(*failure));
  auto identity = platform::AutoCloseIdentity(state.fd, path);
  if (auto* failure = std::get_if<IoFailure>(&identity)) return ChunkOutcome::Failed(std::move(*failure));
  state.auto_closed = true;
  AutoCloseInfo info = std::get<AutoCloseInfo>(std::move(identity));
  info.eof_position = std::get<std::uint64_t>(offset);
  return ChunkOutcome{ChunkOutcome::What::kClosedAtEof, 0, {}, info};
}

asio::awaitable<ChunkOutcome> ReadChunk(std::optional<std::uint64_t> position, const OpenedFile& record, char* buffer,
                                        std::size_t size) {
  auto state = co_await record.file->Lock("read");
  if (state->auto_closed) co_return ChunkOutcome::Of(ChunkOutcome::What::kAlreadyClosed);
  auto read = [position, auto_close = record.auto_close, path = record.path, file = state.operator->(), buffer, size] {
    return ReadChunkNow(position, auto_close, *path, *file, buffer, size);
  };
  co_return co_await lifecycle::RunBlocking(read);
}

transport::SharedBytes Cut(std::string&& buffer, std::size_t count) {
  buffer.resize(count);
  return std::make_shared<const std::string>(std::move(buffer));
}

std::string AutoCloseText(const std::optional<AutoCloseInfo>& info) {
  if (!info) return "None";
  if (info->windows_identity)
    return "Some(AutoCloseFileInformation { eof_position: " + std::to_string(info->eof_position) +
           ", file_identity: Windows(WindowsFileId { volume_serial_number: " + std::to_string(info->volume_serial_number) +
           ", file_index_high: " + std::to_string(info->file_index_high) +
           ", file_index_low: " + std::to_string(info->file_index_low) + " }) })";
  return "Some(AutoCloseFileInformation { eof_position: " + std::to_string(info->eof_position) +
         ", file_identity: Posix(Inode { dev: " + std::to_string(info->dev) + ", ino: " + std::to_string(info->ino) + " }) })";
}

std::string CreationPolicyText(CreationPolicy policy) {
  switch (policy) {
    case CreationPolicy::kAllowCreate: return "AllowCreate";
    case CreationPolicy::kOnlyCreate: return "OnlyCreate";
    case CreationPolicy::kOnlyOpenExisting: return "OnlyOpenExisting";
  }
  return "AllowCreate";
}

// "Write(WriteOptions { read_allowed: true, ... })" or "ReadOnly(ReadOptions { ... })".
std::string OptionsText(const OpenOptions& options) {
  auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  if (const auto* write = std::get_if<WriteOptions>(&options))
    return "Write(WriteOptions { read_allowed: " + flag(write->read_allowed) + ", append: " + flag(write->append) +
           ", truncate: " + flag(write->truncate) + ", creation_policy: " + CreationPolicyText(write->creation_policy) +
           ", create_parents: " + flag(write->create_parents) + " })";
  const auto& read = std::get<ReadOptions>(options);
  std::string bigger = read.close_if_bigger_than ? "Some(" + std::to_string(*read.close_if_bigger_than) + ")" : "None";
  std::string reopen = "None";
  if (read.reopen)
    reopen = read.reopen->windows_identity ? "Some(AutoCloseFileInformation { eof_position: " +
                                                 std::to_string(read.reopen->eof_position) + ", file_identity: Windows(..) })"
                                           : AutoCloseText(read.reopen);
  return "ReadOnly(ReadOptions { read_first_bytes_after_opening: " + std::to_string(read.read_first_bytes) +
         ", close_immediately_if_file_bigger_than: " + bigger + ", auto_close_after_eof: " + flag(read.auto_close_after_eof) +
         ", auto_close_file_information: " + reopen + " })";
}

void ReportContent(const FsOutcome<ReadResult>& outcome) {
  if (!logging::Enabled(logging::Level::Trace, kContentTarget)) return;
  std::string text;
  if (const auto* result = std::get_if<ReadResult>(&outcome)) {
    text = "Ok((" + logging::DebugQuote(*result->data) + ", " + AutoCloseText(result->auto_close) + "))";
  } else {
    text = "Err(" + std::get<FsFailure>(outcome).DebugForm() + ")";
  }
  logging::Emit(logging::Level::Trace, kContentTarget, "return=" + text);
}

std::string UnitText(const std::monostate&) { return "()"; }

}  // namespace

std::optional<CreationPolicy> CreationPolicyOf(std::int32_t number) {
  if (number < 0 || number > 2) return std::nullopt;
  return static_cast<CreationPolicy>(number);
}

std::shared_ptr<FileService> FileService::Create(FileServiceOptions options) {
  return std::shared_ptr<FileService>(new FileService(std::move(options)));
}

FileService::FileService(FileServiceOptions options)
    : options_(std::move(options)), table_(options_.clock), throttles_(std::make_shared<TimeLogThrottles>()) {}

void FileService::StartIdleSweep(const asio::any_io_executor& executor, std::chrono::nanoseconds period) {
  std::weak_ptr<FileService> weak = weak_from_this();
  asio::co_spawn(
      executor,
      [weak, period]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          timer.expires_after(period);
          boost::system::error_code ec;
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          auto service = weak.lock();
          if (!service || ec) co_return;
          service->CloseIdleFiles();
        }
      },
      asio::detached);
}

std::vector<std::string> FileService::RootDirectories() { return platform::RootDirectories(); }

// ---- opening -------------------------------------------------------------------------------------

asio::awaitable<FsOutcome<OpenResult>> FileService::OpenFile(std::string path, OpenOptions options) {
  std::vector<logging::Field> fields{logging::Str("path", path)};
  if (FsSpanEnabled("open_file")) fields.push_back(logging::Raw("options", OptionsText(options)));
  return InFsSpan("open_file", std::move(fields), Open(std::move(path), std::move(options)));
}

namespace {

struct WrittenNow {
  std::optional<std::size_t> count;
  IoFailure error;
  const char* message = nullptr;  // the failure's message; none for the read-ahead's drop
};

// A write under the file's lock, on the blocking pool; a positioned one leaves the offset where it
// was (at the end for an append).
WrittenNow WriteNow(FileState& state, const std::string& data, std::optional<std::uint64_t> position, bool append) {
  auto failed = [](IoFailure error, const char* message) { return WrittenNow{std::nullopt, std::move(error), message}; };
  // The read-ahead of an earlier read is dropped before writing at the current position.
  if (state.last_access == FileState::Access::kRead)
    if (auto dropped = platform::Seek(state.fd, 0, Whence::kCurrent); auto* failure = std::get_if<IoFailure>(&dropped))
      return failed(std::move(*failure), nullptr);
  state.last_access = FileState::Access::kWritten;
  constexpr const char* kMessage = "Failed to write to a file";
  if (!position) {
    auto written = platform::WriteSome(state.fd, data.data(), data.size());
    if (auto* failure = std::get_if<IoFailure>(&written)) return failed(std::move(*failure), kMessage);
    return WrittenNow{std::get<std::size_t>(written), {}, nullptr};
  }
  auto saved = platform::Seek(state.fd, 0, Whence::kCurrent);
  if (auto* failure = std::get_if<IoFailure>(&saved)) return failed(std::move(*failure), kMessage);
  auto moved = platform::Seek(state.fd, static_cast<std::int64_t>(*position), Whence::kFromStart);
  if (auto* failure = std::get_if<IoFailure>(&moved)) return failed(std::move(*failure), kMessage);
  auto written = platform::WriteSome(state.fd, data.data(), data.size());
  if (auto* failure = std::get_if<IoFailure>(&written)) return failed(std::move(*failure), kMessage);
  auto back = append ? platform::Seek(state.fd, 0, Whence::kFromEnd)
                     : platform::Seek(state.fd, static_cast<std::int64_t>(std::get<std::uint64_t>(saved)), Whence::kFromStart);
  if (auto* failure = std::get_if<IoFailure>(&back)) return failed(std::move(*failure), kMessage);
  return WrittenNow{std::get<std::size_t>(written), {}, nullptr};
}

struct OpenedNow {
  Fd fd;
  platform::OpenedMetadata info;
};

// The system calls of an open (the parents, the open, its metadata and a reopen's checks); run on
// the blocking pool: opening a pipe waits for its other end.
std::variant<OpenedNow, FsFailure> OpenNow(const std::string& path, const OpenOptions& options) {
  auto fail = [&path](const IoFailure& cause, const char* message) { return Classify(Family::kOpen, cause, path, message); };
  const auto* write = std::get_if<WriteOptions>(&options);
  const auto* read = std::get_if<ReadOptions>(&options);
  if (write && write->create_parents)
    if (auto failure = platform::CreateParents(path)) return fail(*failure, "Failed to create parent directories");
  platform::OpenMode mode;
  if (write) {
    mode = WriteMode(write->read_allowed, write->append, write->truncate, write->creation_policy);
    if (!platform::ValidWriteMode(mode)) return fail(platform::InvalidArgument(), "Failed to open file");
  }
  auto opened = OpenPath(path, mode);
  if (auto* failure = std::get_if<IoFailure>(&opened)) return fail(*failure, "Failed to open file");
  OpenedNow now{std::move(std::get<Fd>(opened)), {}};
  auto metadata = platform::MetadataOf(now.fd.fd);
  if (auto* failure = std::get_if<IoFailure>(&metadata)) return fail(*failure, "Failed to get file metadata");
  now.info = std::get<platform::OpenedMetadata>(metadata);
  if (now.info.directory) return Failure(FsKind::kIsDirectory, path, "Cannot open directory as file");
  if (!read || !read->reopen) return now;
  auto other = [&path](const char* text) { return FsFailure{FsKind::kOther, text, path, text}; };
  if (!now.info.regular) return other("Cannot reopen a file that is not a regular file");
  auto sought = platform::Seek(now.fd.fd, static_cast<std::int64_t>(read->reopen->eof_position), Whence::kFromStart);
  if (auto* failure = std::get_if<IoFailure>(&sought))
    return fail(*failure, "Failed to seek to the eof position on reopen after autoclose");
  if (auto mismatch = platform::CheckReopenedIdentity(path, now.info, *read->reopen)) return std::move(*mismatch);
  return now;
}

}  // namespace

asio::awaitable<FsOutcome<OpenResult>> FileService::Open(std::string path, OpenOptions options) {
  auto fail = [&path](const IoFailure& cause, const char* message) {
    return FsOutcome<OpenResult>(Classify(Family::kOpen, cause, path, message));
  };
  auto outcome = co_await [&]() -> asio::awaitable<FsOutcome<OpenResult>> {
    const auto* write = std::get_if<WriteOptions>(&options);
    const auto* read = std::get_if<ReadOptions>(&options);
    auto open = [&path, &options] { return OpenNow(path, options); };
    auto opened = co_await lifecycle::RunBlocking(open);
    if (auto* failure = std::get_if<FsFailure>(&opened)) co_return FsOutcome<OpenResult>(std::move(*failure));
    auto& [fd, info] = std::get<OpenedNow>(opened);
    const bool regular = info.regular;
    const bool reopen = read && read->reopen;
    auto id = table_.AllocateId();
    auto shared_path = std::make_shared<const std::string>(path);
    OpenResult result;
    result.file = table_.Build(fd.release(), id, shared_path, write && write->append,
                               read && read->auto_close_after_eof && regular);
    if (read && !reopen && read->close_if_bigger_than &&
        info.size > *read->close_if_bigger_than)
      co_return FsOutcome<OpenResult>(
          Failure(FsKind::kBiggerThanRequestedSize, path, "The file is bigger than the requested size"));
    if (!read || reopen || read->read_first_bytes == 0) {
      table_.Register(result.file);
      co_return FsOutcome<OpenResult>(std::move(result));
    }
    std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(read->read_first_bytes, options_.max_read));
    std::string buffer(wanted, '\0');
    std::size_t filled = 0;
    bool at_end = false;
    while (filled < wanted) {
      auto chunk = co_await ReadChunk(std::nullopt, result.file, buffer.data() + filled, wanted - filled);
      if (chunk.what == ChunkOutcome::What::kFailure) co_return fail(chunk.error, "Failed to read from file");
      if (chunk.count == 0) {
        at_end = true;
        break;
      }
      filled += chunk.count;
    }
    result.first_chunk = Cut(std::move(buffer), filled);
    if (!at_end || !regular) {
      table_.Register(result.file);
      co_return FsOutcome<OpenResult>(std::move(result));
    }
    {
      auto state = co_await result.file.file->Lock("File identity");
      auto identity = platform::AutoCloseIdentity(state->fd, path);
      if (auto* failure = std::get_if<IoFailure>(&identity)) co_return fail(*failure, "Failed to get file identity");
      result.auto_close = std::get<AutoCloseInfo>(std::move(identity));
      result.auto_close->eof_position = filled;
    }
    result.first_chunk_is_last = true;
    co_return FsOutcome<OpenResult>(std::move(result));
  }();
  if (logging::Enabled(logging::Level::Trace, kContentTarget)) {
    std::string text;
    if (const auto* result = std::get_if<OpenResult>(&outcome)) {
      text = "Ok(OpenFileResult { opened_file.id: " + IdText(result->file.id) + ", first_chunk.len(): " +
             (result->first_chunk ? "Some(" + std::to_string((*result->first_chunk)->size()) + ")" : std::string("None")) +
             ", first_chunk_is_last: " + (result->first_chunk_is_last ? "true" : "false") + " })";
    } else {
      text = "Err(" + std::get<FsFailure>(outcome).DebugForm() + ")";
    }
    logging::Emit(logging::Level::Trace, kContentTarget, "return=" + text);
  }
  if (const auto* failure = std::get_if<FsFailure>(&outcome))
    OMBRIX_DEBUG(kFsTarget, "", {logging::Raw("error", failure->DebugForm())});
  co_return outcome;
}

// ---- reading, seeking, writing, truncating --------------------------------------------------------

asio::awaitable<FsOutcome<ReadResult>> FileService::ReadFile(OpenedFileId id, std::uint64_t size,
                                                             std::optional<std::uint64_t> position) {
  std::vector<logging::Field> fields{logging::Raw("opened_file_id", IdText(id)), logging::Num("size", size)};
  if (position) fields.push_back(logging::Num("pos", *position));
  auto outcome = co_await InFsSpan(position ? "read_file_from_position" : "read_file", std::move(fields),
                                  ReadFromOpenedFile(id, size, position));
  co_return outcome;
}

asio::awaitable<FsOutcome<ReadResult>> FileService::ReadFromOpenedFile(OpenedFileId id, std::uint64_t size,
                                                                       std::optional<std::uint64_t> position) {
  auto outcome = co_await [&]() -> asio::awaitable<FsOutcome<ReadResult>> {
    auto record = table_.Get(id);
    if (!record) co_return FsOutcome<ReadResult>(Failure(FsKind::kUnknownFile));
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, options_.max_read)), '\0');
    auto chunk = co_await ReadChunk(position, *record, buffer.data(), buffer.size());
    switch (chunk.what) {
      case ChunkOutcome::What::kAlreadyClosed: co_return FsOutcome<ReadResult>(Failure(FsKind::kUnknownFile));
      case ChunkOutcome::What::kFailure:
        co_return FsOutcome<ReadResult>(
            Classify(Family::kAccess, chunk.error, *record->path, "Failed to read from file"));
      case ChunkOutcome::What::kBytes:
        co_return FsOutcome<ReadResult>(ReadResult{Cut(std::move(buffer), chunk.count), std::nullopt});
      case ChunkOutcome::What::kClosedAtEof:
        table_.Remove(id);  // a concurrent close that came first is no failure
        co_return FsOutcome<ReadResult>(ReadResult{Cut(std::move(buffer), 0), chunk.info});
    }
    co_return FsOutcome<ReadResult>(Failure(FsKind::kUnknownFile));
  }();
  ReportContent(outcome);
  if (const auto* failure = std::get_if<FsFailure>(&outcome))
    OMBRIX_DEBUG(kFsTarget, "", {logging::Raw("error", failure->DebugForm())});
  co_return outcome;
}

asio::awaitable<FsOutcome<std::uint64_t>> FileService::SeekFile(OpenedFileId id, std::int64_t offset, Whence whence) {
  static constexpr const char* kWhenceNames[] = {"FromStart", "Current", "FromEnd"};
  std::vector<logging::Field> fields{logging::Raw("opened_file_id", IdText(id)), logging::Num("offset", offset),
                                     logging::Raw("whence", kWhenceNames[static_cast<int>(whence)])};
  // The body is a local of this frame: a temporary closure would be gone before the body runs.
  auto body = [this, id, offset, whence]() -> asio::awaitable<FsOutcome<std::uint64_t>> {
    auto outcome = co_await [&]() -> asio::awaitable<FsOutcome<std::uint64_t>> {
      auto record = table_.Get(id);
      if (!record) co_return FsOutcome<std::uint64_t>(Failure(FsKind::kUnknownFile));
      if (whence == Whence::kFromStart && offset < 0) co_return FsOutcome<std::uint64_t>(Failure(FsKind::kInvalidValue));
      auto state = co_await record->file->Lock("seek");
      if (state->auto_closed) co_return FsOutcome<std::uint64_t>(Failure(FsKind::kUnknownFile));
      auto move = [fd = state->fd, offset, whence] { return platform::Seek(fd, offset, whence); };
      auto moved = co_await lifecycle::RunBlocking(move);
      if (auto* failure = std::get_if<IoFailure>(&moved))
        co_return FsOutcome<std::uint64_t>(Classify(Family::kAccess, *failure, {}, "Failed to seek position in a file"));
      co_return FsOutcome<std::uint64_t>(std::get<std::uint64_t>(moved));
    }();
    Report(outcome, [](std::uint64_t position) { return std::to_string(position); });
    co_return outcome;
  };
  co_return co_await InFsSpan("seek_file", std::move(fields), body());
}

asio::awaitable<FsOutcome<std::uint64_t>> FileService::WriteFile(OpenedFileId id, std::optional<std::uint64_t> position,
                                                                 transport::SharedBytes data) {
  std::vector<logging::Field> fields{logging::Raw("opened_file_id", IdText(id))};
  if (position) fields.push_back(logging::Num("position", *position));
  return InFsSpan(position ? "write_file_to_position" : "write_file", std::move(fields), WriteAt(id, position, std::move(data)));
}

asio::awaitable<FsOutcome<std::uint64_t>> FileService::WriteAt(OpenedFileId id, std::optional<std::uint64_t> position,
                                                               transport::SharedBytes data) {
  auto outcome = co_await [&]() -> asio::awaitable<FsOutcome<std::uint64_t>> {
    auto record = table_.Get(id);
    if (!record) co_return FsOutcome<std::uint64_t>(Failure(FsKind::kUnknownFile));
    auto state = co_await record->file->Lock("write");
    if (state->auto_closed) co_return FsOutcome<std::uint64_t>(Failure(FsKind::kUnknownFile));
    auto write = [file = state.operator->(), &data, position, append = record->append] {
      return WriteNow(*file, *data, position, append);
    };
    auto written = co_await lifecycle::RunBlocking(write);
    if (!written.count)
      co_return FsOutcome<std::uint64_t>(Classify(Family::kAccess, written.error, *record->path,
                                                  written.message ? std::optional<std::string>(written.message) : std::nullopt));
    co_return FsOutcome<std::uint64_t>(static_cast<std::uint64_t>(*written.count));
  }();
  if (logging::Enabled(logging::Level::Trace, kContentTarget)) {
    const auto* count = std::get_if<std::uint64_t>(&outcome);
    logging::Emit(logging::Level::Trace, kContentTarget,
                  "return=" + (count ? "Ok(" + std::to_string(*count) + ")" : "Err(" + std::get<FsFailure>(outcome).DebugForm() + ")"));
  }
  data.reset();
  if (const auto* failure = std::get_if<FsFailure>(&outcome))
    OMBRIX_DEBUG(kFsTarget, "", {logging::Raw("error", failure->DebugForm())});
  co_return outcome;
}

asio::awaitable<FsOutcome<std::monostate>> FileService::TruncateFile(OpenedFileId id, std::uint64_t new_size) {
  std::vector<logging::Field> fields{logging::Raw("opened_file_id", IdText(id)), logging::Num("new_size", new_size)};
  auto body = [this, id, new_size]() -> asio::awaitable<FsOutcome<std::monostate>> {
    auto outcome = co_await [&]() -> asio::awaitable<FsOutcome<std::monostate>> {
      auto record = table_.Get(id);
      if (!record) co_return FsOutcome<std::monostate>(Failure(FsKind::kUnknownFile));
      auto state = co_await record->file->Lock("write");
      if (state->auto_closed) co_return FsOutcome<std::monostate>(Failure(FsKind::kUnknownFile));
      if (new_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        co_return FsOutcome<std::monostate>(FsFailure{FsKind::kOther, "out of range integral type conversion attempted",
                                                      *record->path, "Failed to truncate a file"});
      auto cut = [fd = state->fd, new_size] { return platform::Truncate(fd, new_size); };
      const auto failure = co_await lifecycle::RunBlocking(cut);
      if (failure)
        co_return FsOutcome<std::monostate>(Classify(Family::kTruncate, *failure, *record->path, "Failed to truncate a file"));
      co_return FsOutcome<std::monostate>(std::monostate{});
    }();
    Report(outcome, UnitText);
    co_return outcome;
  };
  co_return co_await InFsSpan("truncate_file", std::move(fields), body());
}

asio::awaitable<FsOutcome<std::monostate>> FileService::CloseFile(OpenedFileId id) {
  std::vector<logging::Field> fields{logging::Raw("opened_file_id", IdText(id))};
  auto body = [this, id]() -> asio::awaitable<FsOutcome<std::monostate>> {
    FsOutcome<std::monostate> outcome{std::monostate{}};
    auto removed = table_.Remove(id);
    if (!removed) {
      OMBRIX_DEBUG(kDefinitionTarget, "Tried to close a not registered file", {logging::Raw("opened_file_id", IdText(id))});
      outcome = Failure(FsKind::kUnknownFile, {}, "File is not opened");
    } else {
      // The last reference closes the descriptor, which may flush to a slow disk or a network file
      // system: released on the blocking pool. A call still using the file closes it when it ends.
      auto release = [file = std::move(removed->file)]() mutable { file.reset(); };
      co_await lifecycle::RunBlocking(std::move(release));
    }
    Report(outcome, UnitText);
    co_return outcome;
  };
  co_return co_await InFsSpan("close_file", std::move(fields), body());
}

// ---- file information ----------------------------------------------------------------------------

asio::awaitable<StatOutcome> FileService::Fstat(OpenedFileId id) {
  auto span = FsSpanIfEnabled("fstat", {logging::Raw("opened_file_id", IdText(id))});
  auto body = [this, id]() -> asio::awaitable<StatOutcome> {
    auto outcome = co_await [&]() -> asio::awaitable<StatOutcome> {
      auto record = table_.Get(id);
      if (!record) co_return StatOutcome(IoFailure::NotFound());
      auto state = co_await record->file->Lock("fstat");
      if (state->auto_closed) co_return StatOutcome(IoFailure::NotFound());
      co_return co_await platform::StatOfDescriptor(state->fd, record->path, throttles_);
    }();
    if (const auto* failure = std::get_if<IoFailure>(&outcome)) {
      OMBRIX_DEBUG(kFsTarget, "", {logging::Str("error", failure->Display())});
    } else {
      OMBRIX_TRACE(kFsTarget, "", {logging::Raw("return", std::get<Stat>(outcome).DebugForm())});
    }
    co_return outcome;
  };
  co_return std::move(*co_await lifecycle::InSpan(std::move(span), caching::Optionally(body())));
}

asio::awaitable<StatOutcome> FileService::StatPath(std::string path, SymlinkPolicy policy) {
  auto span = FsSpanIfEnabled("stat", {logging::Str("path", path), logging::Raw("resolve_symlinks", NameOf(policy))});
  auto body = [](std::string path, SymlinkPolicy policy, std::shared_ptr<TimeLogThrottles> throttles) -> asio::awaitable<StatOutcome> {
    auto outcome = co_await files::StatPath(std::move(path), policy, std::move(throttles));
    if (const auto* failure = std::get_if<IoFailure>(&outcome)) {
      OMBRIX_DEBUG(kFsTarget, "", {logging::Str("error", failure->Display())});
    } else {
      OMBRIX_TRACE(kFsTarget, "", {logging::Raw("return", std::get<Stat>(outcome).DebugForm())});
    }
    co_return outcome;
  };
  co_return std::move(*co_await lifecycle::InSpan(std::move(span), caching::Optionally(body(std::move(path), policy, throttles_))));
}

// ---- streaming -----------------------------------------------------------------------------------

asio::awaitable<FsOutcome<std::monostate>> FileService::StreamingRead(std::string path,
                                                                      std::shared_ptr<ChunkQueue::Sender> chunks) {
  auto open = [&path] { return OpenPath(path, platform::OpenMode{}); };
  auto opened = co_await lifecycle::RunBlocking(open);
  if (auto* failure = std::get_if<IoFailure>(&opened))
    co_return FsOutcome<std::monostate>(Classify(Family::kStreamingRead, *failure, path, "Failed to open file"));
  auto fd = std::make_shared<Fd>(std::move(std::get<Fd>(opened)));
  auto buffer = std::make_shared<std::string>(kStreamingReadBuffer, '\0');
  for (;;) {
    // Named: g++ 12 may destroy a lambda temporary inside a co_await expression twice.
    auto refill = [fd, buffer] { return platform::ReadSome(fd->fd, buffer->data(), buffer->size()); };
    auto read = co_await lifecycle::RunBlocking(refill);
    if (auto* failure = std::get_if<IoFailure>(&read)) {
      OMBRIX_TRACE(kDefinitionTarget, "Failed to read chunk: " + failure->Display());
      co_return FsOutcome<std::monostate>(Classify(Family::kStreamingRead, *failure, path, "Failed to read a chunk"));
    }
    const std::size_t count = std::get<std::size_t>(read);
    if (count == 0) co_return FsOutcome<std::monostate>(std::monostate{});
    for (std::size_t at = 0; at < count; at += kStreamingChunkSize) {
      auto length = std::min(kStreamingChunkSize, count - at);
      const bool sent = co_await chunks->Send(std::make_shared<const std::string>(buffer->data() + at, length));
      if (!sent) {
        OMBRIX_TRACE(kDefinitionTarget, "GRPC receiving side closed, cannot send chunk");
        co_return FsOutcome<std::monostate>(std::monostate{});
      }
    }
  }
}

asio::awaitable<WriterOutcome> FileService::StreamingWrite(std::shared_ptr<service::ChunkQueue> chunks, WriteTarget target) {
  struct Closing {
    std::shared_ptr<service::ChunkQueue> queue;
    ~Closing() { queue->close(); }
  } closing{chunks};
  auto failure_of = [](const IoFailure& cause) { return WriterFailure{cause.code, cause.Display()}; };
  auto open = [&target]() -> std::variant<Fd, std::pair<IoFailure, bool>> {
    if (target.create_parents)
      if (auto failure = platform::CreateParents(target.path)) return std::pair{*failure, true};
    auto policy = CreationPolicyOf(target.creation_policy).value_or(CreationPolicy::kAllowCreate);
    const auto mode = WriteMode(false, target.append, target.truncate, policy);
    if (!platform::ValidWriteMode(mode)) return std::pair{platform::InvalidArgument(), false};
    auto fd = OpenPath(target.path, mode);
    if (auto* failure = std::get_if<IoFailure>(&fd)) return std::pair{*failure, false};
    return std::move(std::get<Fd>(fd));
  };
  auto opened = co_await lifecycle::RunBlocking(open);
  if (auto* failure = std::get_if<std::pair<IoFailure, bool>>(&opened)) co_return failure_of(failure->first);
  auto fd = std::make_shared<Fd>(std::move(std::get<Fd>(opened)));
  std::uint64_t total = 0;
  for (;;) {
    boost::system::error_code ec;
    auto chunk = co_await chunks->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !chunk) co_return total;
    auto write_chunk = [fd, chunk] { return platform::WriteAll(fd->fd, chunk->data(), chunk->size()); };
    auto written = co_await lifecycle::RunBlocking(write_chunk);
    if (written) {
      OMBRIX_TRACE(kDefinitionTarget, "Failed to write chunk: " + written->Display());
      co_return failure_of(*written);
    }
    total += chunk->size();
  }
}

}  // namespace ombrix::service::files
