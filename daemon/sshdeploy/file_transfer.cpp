#include "daemon/sshdeploy/file_transfer.h"

#include "daemon/sshdeploy/progress_input_stream.h"
#include "daemon/sshdeploy/text_units.h"
#include "kernel/base/errors.h"
#include "kernel/runtime/scope.h"

#include <fstream>

namespace app::daemon::ssh::deploy {

namespace rt = quill::runtime;

std::string toString(const SshCommandResult& result) {
  return "SshCommandResult(stdout=" + toString(result.standardOutput) + ", stderr=" + toString(result.standardError) + ")";
}

int32_t hashOf(const SshCommandResult& result) {
  return static_cast<int32_t>(31u * static_cast<uint32_t>(hashOf(result.standardOutput)) + static_cast<uint32_t>(hashOf(result.standardError)));
}

Task<CapturedSshOutput> FileTransferFuncs::captureOutput(rt::Flow<std::string> lines) {
  CapturedSshOutput captured;
  size_t units = 0;
  co_await lines.Collect([&](std::string line) {
    const size_t room = kCaptureLimit - units;
    if (room == 0) {
      if (!line.empty()) captured.truncated = true;
      return;  // read and dropped, so that the remote side never blocks on a full pipe
    }
    const std::string_view kept = utf16Prefix(line, room);
    if (kept.size() < line.size()) captured.truncated = true;
    units += utf16Length(kept);
    captured.text.append(kept);
  });
  co_return captured;
}

namespace {

// The writer's blocking call runs on the blocking pool outside the scope: the process's forced close
// ends a writer blocked on the process's input, but none can interrupt one blocked reading its local
// file (a slow or hung file system, a pipe), and the command must still end by its time limit. The
// call holds only what it owns; once given up, it ends whenever its read returns.
rt::CompletableDeferred<void> startWriter(std::shared_ptr<SshProcess> process, FileTransferFuncs::StdinWriter writer) {
  rt::CompletableDeferred<void> written;
  rt::dispatchers::Blocking()->Dispatch([process = std::move(process), writer = std::move(writer), written] {
    try {
      writer(*process);
      written.Complete();
    } catch (...) {  // to the command, if it still waits
      written.CompleteExceptionally(std::current_exception());
    }
  });
  return written;
}

}  // namespace

Task<SshCommandResult> FileTransferFuncs::runSshCommand(std::shared_ptr<SshProcess> process, std::string errorMessage,
                                                        std::optional<StdinWriter> stdinWriter) {
  auto body = [process, errorMessage, stdinWriter](rt::Scope scope) -> Task<SshCommandResult> {
    try {
      auto out = scope.Async(captureOutput(process->getOutput()));
      auto err = scope.Async(captureOutput(process->getErrorOutput()));
      std::optional<rt::Deferred<void>> writer;
      if (stdinWriter) {
        const rt::CompletableDeferred<void> written = startWriter(process, *stdinWriter);
        auto write = [process, written]() -> Task<void> {
          co_await written.Await();
          co_await process->closeInput();
        };
        writer = scope.Async(write);
      }
      const int32_t status = co_await process->awaitFinished();
      SshCommandResult result;
      result.standardOutput = co_await out.Await();
      result.standardError = co_await err.Await();
      if (status != 0) {
        throw quill::util::IllegalStateException(errorMessage + " (exit code " + std::to_string(status) + ").\nstdout:\n" +
                                                 toString(result.standardOutput) + "\nstderr:\n" + toString(result.standardError));
      }
      if (writer) co_await writer->Await();
      process->close(true);
      co_return result;
    } catch (...) {
      // Killing the client also ends a writer that is blocked on its input.
      process->close(true);
      throw;
    }
  };
  co_return co_await rt::CoroutineScope(body);
}

namespace {

class ProgressToState final : public ProgressInputStream::Listener {
 public:
  ProgressToState(rt::StateVar<float> progress, uintmax_t size) : progress_(std::move(progress)), size_(size) {}
  void onProgress(int64_t bytesRead) override {
    progress_.Set(size_ == 0 ? 1.0f : static_cast<float>(bytesRead) / static_cast<float>(size_));
  }

 private:
  rt::StateVar<float> progress_;
  uintmax_t size_;
};

}  // namespace

Task<void> FileTransferFuncs::uploadFile(std::filesystem::path localPath, std::string remotePath, rt::StateVar<float> progress,
                                         std::shared_ptr<SshConnection> connection, bool isWindows,
                                         std::shared_ptr<app::logger::Logger> /*logger*/, std::chrono::milliseconds timeout) {
  auto body = [&]() -> Task<void> {
    auto process = co_await connection->executeCommand(fileUploadCommand(remotePath, isWindows), false, false, false);
    StdinWriter writer = [localPath, progress](SshProcess& target) {
      // Only a regular file has a size; a pipe or a device counts as empty, as its attributes say.
      std::error_code error;
      const std::filesystem::file_status kind = std::filesystem::status(localPath, error);
      if (!std::filesystem::exists(kind)) {
        throw quill::util::IOException("Cannot read the attributes of " + localPath.string() + ": " + error.message());
      }
      const uintmax_t size = std::filesystem::is_regular_file(kind) ? std::filesystem::file_size(localPath) : 0;
      std::ifstream file(localPath, std::ios::binary);
      if (!file) throw quill::util::IOException("Cannot open " + localPath.string());
      ProgressToState listener(progress, size);
      ProgressInputStream stream(file, listener, kProgressStep);
      target.consumeInput(stream);  // the file closes with its stream, also when the copy fails
    };
    co_await runSshCommand(process, "Failed to upload file '" + remotePath + "'", writer);
  };
  co_await rt::WithTimeout(timeout, body);
  progress.Set(1.0f);
}

}  // namespace app::daemon::ssh::deploy
