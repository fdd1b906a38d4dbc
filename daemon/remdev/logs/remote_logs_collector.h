#pragma once
// Receives the log archive that the tool agent on a remote host streams as chunks and writes it into a
// new owner-only file in the system's temporary directory ("velmorad-remote-logs-XXXXXX.zip"),
// reporting progress as it goes. A failed or cancelled collection leaves no file.

#include "daemon/toolagent/records/tool_stream_messages.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/task.h"

#include <filesystem>
#include <functional>

namespace app::daemon::products::larkspur::remDev::logs {

using app::daemon::toolagent::records::LogArchiveChunk;
using quill::runtime::Task;
using ChunkChannel = quill::runtime::Channel<LogArchiveChunk>;
using ChunkHandler = std::function<Task<void>(ChunkChannel)>;
// The agent's "/system/logs" exchange: runs the handler on each attempt's channel of chunks (again on a
// new channel after a failure the agent client retries) and returns when the handler has returned.
using LogsExchange = std::function<Task<void>(ChunkHandler)>;
using ProgressCallback = std::function<Task<void>(double)>;

struct RemoteLogsCollector {
  // The path of the written archive; the caller owns the file.
  static Task<std::filesystem::path> collect(LogsExchange logs, ProgressCallback progress,
                                             std::filesystem::path directory = std::filesystem::temp_directory_path());
  // Each exchange starts the file over, so that a retried stream never follows half an archive.
  static Task<void> writeArchive(LogsExchange logs, const std::filesystem::path& file, ProgressCallback progress);
  static Task<void> processChunks(ChunkChannel chunks, int fd, ProgressCallback progress);
};

}  // namespace app::daemon::products::larkspur::remDev::logs
