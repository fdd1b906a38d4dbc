#include "daemon/openssh/impl/output_dump.h"

#include "applib/logger/logger.h"
#include "daemon/os/files/private_files.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/base/native_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fmt/chrono.h>
#include <fmt/format.h>

namespace app::daemon::openssh::impl {

namespace rt = quill::runtime;
namespace fs = std::filesystem;

namespace {

// Made before main: made at its first use, on a pool thread, it would stay on that thread's heap.
const auto kDumpLogger = app::logger::taggedLogger("SshOutputDumpImpl");
const std::shared_ptr<app::logger::TaggedLogger>& dumpLog() { return kDumpLogger; }

// Owner-only from creation: the dumps hold whatever the remote side printed. Each missing level is
// made with its mode, since the umask is the whole process's.
void createPrivateDirectories(const fs::path& directory) {
  fs::path made;
  for (const auto& part : directory) {
    made /= part;
    if (app::daemon::os::files::makePrivateDirectory(made) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("Cannot create directory", made, std::error_code(errno, std::generic_category()));
    }
  }
  if (!fs::is_directory(directory)) {
    throw fs::filesystem_error("Cannot create directory", directory, std::make_error_code(std::errc::not_a_directory));
  }
}

rt::Task<void> dumpFlow(fs::path file, std::vector<std::string> command, rt::Flow<std::string> lines,
                        std::shared_ptr<SshOutputDumpFilter> filter, fs::path directory) {
  FILE* out = nullptr;
  std::exception_ptr failure;
  try {
    if (!fs::is_directory(directory)) createPrivateDirectories(directory);
    const int fd = app::daemon::os::files::openPrivateFile(file, app::daemon::os::files::PrivateOpen::CreateOrTruncate);
    if (fd < 0) throw quill::util::IOException(std::string("Cannot open: ") + std::strerror(errno));
    out = ::fdopen(fd, "w");
    const std::string header = "Command: " + joinWords(command, ", ") + "\n";
    std::fwrite(header.data(), 1, header.size(), out);
    co_await lines.Collect([&](std::string line) {
      const std::string text = filter->process(line) + "\n";
      if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
        throw quill::util::IOException(std::string("Write failed: ") + std::strerror(errno));
      }
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (out) std::fclose(out);
  if (!failure) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const rt::CancellationException&) {
    throw;
  } catch (...) {
    dumpLog()->error("Failed to dump output to file: " + file.string(), std::current_exception());
  }
}

}  // namespace

void DumpFilesHandle::discard() {
  auto remove = [job = job_, files = files_]() -> rt::Task<void> {
    co_await rt::CancelAndJoin(job);
    for (const auto& file : files) {
      std::error_code error;
      if (fs::exists(file, error) && !fs::remove(file, error) && error) {
        dumpLog()->warn("Failed to delete SSH output dump: " + file.string(),
                    std::make_exception_ptr(fs::filesystem_error("remove", file, error)));
      }
    }
  };
  owner_->scope_.Launch(remove, rt::LaunchOptions(rt::Context(rt::dispatchers::Blocking())));
}

SshOutputDumpImpl::SshOutputDumpImpl(fs::path logsDirectory, Clock clock, rt::Scope taskScope)
    : outputsDirectory_(std::move(logsDirectory) / "ssh_outputs"), clock_(std::move(clock)), scope_(std::move(taskScope)) {
  createPrivateDirectories(outputsDirectory_);
}

std::string SshOutputDumpImpl::normalizeForFileName(const std::string& id) {
  std::string out = id;
  for (auto& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

std::string SshOutputDumpImpl::generateFileName(const SshConnectionId& id, const std::string& suffix) const {
  const auto now = clock_();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm local = fmt::localtime(seconds);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y_%m_%d_%H_%M_%S", &local);
  return fmt::format("{}_{:03d}_{}.{}", stamp, millis, normalizeForFileName(id.id), suffix);
}

std::shared_ptr<DumpFilesHandle> SshOutputDumpImpl::dumpOutput(const SshConnectionId& id,
                                                                   std::shared_ptr<OpenSshProcess> process,
                                                                   std::shared_ptr<SshOutputDumpFilter> filter) {
  const fs::path errFile = outputsDirectory_ / quill::util::PathOfUtf8(generateFileName(id, "err"));
  const fs::path outFile = outputsDirectory_ / quill::util::PathOfUtf8(generateFileName(id, "out"));
  auto dump = [process, filter, errFile, outFile, directory = outputsDirectory_]() -> rt::Task<void> {
    auto both = [&](rt::Scope scope) -> rt::Task<void> {
      // A line is appended on the thread that read it, as a log line is: a hop to the blocking pool
      // for each line would start pool threads with every burst of OpenSSH's verbose output.
      const rt::LaunchOptions onReader(rt::Context(rt::dispatchers::Unconfined()));
      auto err = [process, filter, errFile, directory]() -> rt::Task<void> {
        co_await dumpFlow(errFile, process->command(), process->getErrorOutput(), filter, directory);
      };
      auto out = [process, filter, outFile, directory]() -> rt::Task<void> {
        co_await dumpFlow(outFile, process->command(), process->getOutput(), filter, directory);
      };
      scope.Launch(err, onReader);
      scope.Launch(out, onReader);
      co_return;
    };
    co_await rt::CoroutineScope(both);
  };
  auto job = scope_.Launch(dump);
  return std::make_shared<DumpFilesHandle>(std::move(job), std::vector<fs::path>{errFile, outFile}, shared_from_this());
}

rt::Task<void> SshOutputDumpImpl::cleanup() {
  dumpLog()->debug("Cleaning up SSH process outputs");
  auto work = [directory = outputsDirectory_]() -> rt::Task<void> {
    std::error_code error;
    if (!fs::is_directory(directory, error)) co_return;
    try {
      std::vector<fs::path> entries;
      for (const auto& entry : fs::directory_iterator(directory)) entries.push_back(entry.path());
      dumpLog()->debug("Found " + std::to_string(entries.size()) + " files in " + directory.string());
      if (entries.size() <= kKeptEntries) co_return;
      const size_t excess = entries.size() - kKeptEntries;
      dumpLog()->debug("Will need to delete " + std::to_string(excess) + " files from " + directory.string());
      std::vector<std::pair<int64_t, fs::path>> timed;
      for (const auto& path : entries) {
        const auto modified = fs::last_write_time(path);
        timed.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(modified.time_since_epoch()).count(), path);
      }
      std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 0; i < excess; ++i) {
        std::error_code removeError;
        if (fs::exists(timed[i].second, removeError) && !fs::remove(timed[i].second, removeError) && removeError) {
          dumpLog()->warn("Failed to delete SSH output log: " + timed[i].second.string(),
                      std::make_exception_ptr(fs::filesystem_error("remove", timed[i].second, removeError)));
        }
      }
    } catch (const std::exception&) {
      dumpLog()->warn("Failed to list SSH output logs in " + directory.string(), std::current_exception());
    }
  };
  co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), work);
  dumpLog()->debug("SSH process outputs cleanup finished");
}

}  // namespace app::daemon::openssh::impl
