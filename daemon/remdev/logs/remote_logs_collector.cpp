/*
 * Runs a collection in three nested layers. `collect` creates the private file and passes its path
 * to `writeArchive`, which opens it and gives the exchange a handler; each run of the handler
 * empties the file and lets `processChunks` append decoded parts until the channel closes.
 * Failures travel outwards as exceptions: `writeArchive` closes the descriptor first, and
 * `collect` then deletes the file. That order matters on Windows, where an open file usually
 * cannot be deleted.
 */
#include "daemon/remdev/logs/remote_logs_collector.h"

#include "applib/logger/logger.h"
#include "applib/text/base64.h"
#include "daemon/os/files/private_files.h"
#include "daemon/remdev/logs/platform/archive_descriptor.h"
#include "kernel/runtime/scope.h"

#include <algorithm>
#include <cerrno>
#include <memory>

namespace app::daemon::products::larkspur::remDev::logs {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace chunk = app::daemon::toolagent::records::log_archive;
using quill::util::IOException;

// Created on the first call and kept until the process ends; concurrent first calls still
// initialize it once.
const std::shared_ptr<app::logger::TaggedLogger>& collectorLogger() {
  static const auto logger = app::logger::taggedLogger("RemoteLogsCollector");
  return logger;
}

// Call it directly after the failed call: the reason comes from errno, which a later call may
// overwrite.
[[noreturn]] void failIo(const std::string& what, const fs::path& file) {
  throw IOException(what + " " + file.string() + ": " + std::error_code(errno, std::generic_category()).message());
}

// A write may take fewer bytes than asked, so the loop goes on from `written`: of 10 bytes, a
// first write of 4 leaves 6 to send from offset 4. An empty string makes no call.
void writeAll(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const long long count = platform::writeSome(fd, bytes.data() + written, bytes.size() - written);
    // Interrupted before anything was written, so the same range is tried again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw IOException("Cannot write the remote log archive: " + std::error_code(errno, std::generic_category()).message());
    written += static_cast<size_t>(count);
  }
}

// Owner-only from the start.
fs::path createArchiveFile(const fs::path& directory) {
  fs::path made;
  const int fd = app::daemon::os::files::createPrivateTemporary(directory, "velmorad-remote-logs-", ".zip", made);
  // No name was made, so the message shows the pattern instead.
  if (fd < 0) failIo("Cannot create", directory / "velmorad-remote-logs-XXXXXX.zip");
  // Only the path is handed on; `writeArchive` opens the file again and owns that descriptor.
  platform::closeDescriptor(fd);
  return made;
}

// What Begin announced against what has arrived. The sizes feed the log lines; the part counts
// also give the progress fraction.
struct Counters {
  int64_t expectedSize = 0;
  int64_t totalParts = 0;
  int64_t partsWritten = 0;
  int64_t bytesWritten = 0;
};

}  // namespace

// Writes at the descriptor's current position, so the caller must have emptied the file first. One
// call consumes one channel.
Task<void> RemoteLogsCollector::processChunks(ChunkChannel chunks, int fd, ProgressCallback progress) {
  const auto& logger = collectorLogger();
  logger->debug("Waiting for remote logs chunks...");
  Counters counters;
  for (;;) {
    auto received = co_await chunks.ReceiveCatching();
    // A close with a cause is the stream's failure. A plain close is a normal end, whether or not
    // an End came before it.
    if (received.IsClosed()) {
      if (received.Cause()) std::rethrow_exception(received.Cause());
      co_return;
    }
    LogArchiveChunk next = std::move(received.Value());
    if (const auto* begin = std::get_if<chunk::Begin>(&next)) {
      // Replaces the announced totals but not the written counts: after one early part, a Begin
      // with 2 parts makes the next part 2/2.
      counters.expectedSize = begin->totalSize;
      counters.totalParts = begin->parts;
      logger->debug("First chunk has been received. Expected size: " + std::to_string(counters.expectedSize));
      co_await progress(0.0);
    } else if (const auto* part = std::get_if<chunk::Part>(&next)) {
      // Decoded in full before writing, so a part that fails to decode adds nothing to the file.
      const std::string bytes = app::text::decodeBase64(part->base64Content);
      writeAll(fd, bytes);
      ++counters.partsWritten;
      counters.bytesWritten += static_cast<int64_t>(bytes.size());
      logger->trace("Processed " + std::to_string(counters.partsWritten) + "/" + std::to_string(counters.totalParts) + " parts, " +
                    std::to_string(counters.bytesWritten) + "/" + std::to_string(counters.expectedSize) + " bytes");
      // Without an announced total there is no fraction; 1/0 would be infinity, which the clamp
      // would turn into a false 1.0.
      if (counters.totalParts != 0) {
        const double fraction = static_cast<double>(counters.partsWritten) / static_cast<double>(counters.totalParts);
        // Parts beyond the announced number stay at 1.0: the second of 1 gives 2.0 before the
        // clamp.
        co_await progress(std::clamp(fraction, 0.0, 1.0));
      }
    } else if (std::holds_alternative<chunk::End>(next)) {
      // Does not end the loop: reading goes on until the channel closes, and a later part is still
      // written.
      logger->info("Last chunk has been written");
      co_await progress(1.0);
    } else {
      throw quill::util::IllegalStateException(std::get<chunk::Error>(next).reason);
    }
  }
}

Task<void> RemoteLogsCollector::writeArchive(LogsExchange logs, const fs::path& file, ProgressCallback progress) {
  const int fd = app::daemon::os::files::openPrivateFile(file, app::daemon::os::files::PrivateOpen::TruncateExisting);
  if (fd < 0) failIo("Cannot open", file);
  // The descriptor is shared by all attempts, so the exchange must not run the handler after it
  // has returned.
  ChunkHandler handler = [fd, file, progress](ChunkChannel chunks) -> Task<void> {
    // A new exchange replaces whatever an interrupted one wrote.
    if (!platform::truncateToStart(fd)) failIo("Cannot truncate", file);
    co_await processChunks(std::move(chunks), fd, progress);
  };
  std::exception_ptr failure;
  try {
    co_await logs(handler);
  } catch (...) {
    // Closed first on every way out; the failure (a cancellation included) passes on unchanged.
    failure = std::current_exception();
  }
  // Reached on success and failure alike, before the rethrow lets `collect` delete the file.
  platform::closeDescriptor(fd);
  if (failure) std::rethrow_exception(failure);
}

Task<fs::path> RemoteLogsCollector::collect(LogsExchange logs, ProgressCallback progress, fs::path directory) {
  // A coroutine lambda's captures live in the lambda object, so `body` is a local that outlasts
  // the awaited call.
  auto body = [logs, progress, directory]() -> Task<fs::path> {
    const fs::path file = createArchiveFile(directory);
    std::exception_ptr failure;
    try {
      co_await writeArchive(logs, file, progress);
      collectorLogger()->info("Logs written to " + file.string());
      co_return file;
    } catch (...) {
      // Handled below: the file goes, a cancellation passes on unlogged, any other failure is logged.
      failure = std::current_exception();
    }
    std::error_code removal;
    // This overload reports through `removal` instead of throwing, so a failed deletion cannot
    // hide the original failure.
    fs::remove(file, removal);
    if (removal) {
      collectorLogger()->warn("Failed to delete incomplete remote log archive " + file.string(),
                              std::make_exception_ptr(fs::filesystem_error("Cannot delete", file, removal)));
    }
    if (quill::runtime::IsCancellation(failure)) std::rethrow_exception(failure);
    // C++ allows no co_await inside a catch block, which is why the failure was carried out of it.
    co_await rt::EnsureActive();
    collectorLogger()->error("Error occurred while writing logs to " + file.string(), failure);
    std::rethrow_exception(failure);
  };
  // File writes block their thread, so the whole body runs on the blocking dispatcher.
  co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), body);
}

}  // namespace app::daemon::products::larkspur::remDev::logs
