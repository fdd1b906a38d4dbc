#pragma once
// Copies of the output of every OpenSSH process next to the daemon's logs: two owner-only files per
// process in "ssh_outputs", each line passed through the connection's filter; discarded on request and
// kept to the newest 60 entries by a periodic clean-up.

#include "daemon/openssh/impl/openssh_process.h"

#include <chrono>
#include <filesystem>
#include <functional>

namespace app::daemon::openssh::impl {

class SshOutputDumpImpl;

// The dump of one process: its task and its two files, standard error first.
class DumpFilesHandle final : public SshOutputDumpHandle {
 public:
  DumpFilesHandle(quill::runtime::JobPtr job, std::vector<std::filesystem::path> files, std::shared_ptr<SshOutputDumpImpl> owner)
      : job_(std::move(job)), files_(std::move(files)), owner_(std::move(owner)) {}
  void discard() override;
  const quill::runtime::JobPtr& job() const { return job_; }
  const std::vector<std::filesystem::path>& files() const { return files_; }

 private:
  quill::runtime::JobPtr job_;
  std::vector<std::filesystem::path> files_;
  std::shared_ptr<SshOutputDumpImpl> owner_;
};

class SshOutputDumpImpl : public std::enable_shared_from_this<SshOutputDumpImpl> {
 public:
  static constexpr size_t kKeptEntries = 60;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Creates the "ssh_outputs" directory at once; its failure leaves the constructor.
  SshOutputDumpImpl(std::filesystem::path logsDirectory, Clock clock, quill::runtime::Scope taskScope);

  std::shared_ptr<DumpFilesHandle> dumpOutput(const SshConnectionId& id, std::shared_ptr<OpenSshProcess> process,
                                                  std::shared_ptr<SshOutputDumpFilter> filter);
  Task<void> cleanup();
  const std::filesystem::path& outputsDirectory() const { return outputsDirectory_; }

  std::string generateFileName(const SshConnectionId& id, const std::string& suffix) const;
  static std::string normalizeForFileName(const std::string& id);

 private:
  friend class DumpFilesHandle;
  std::filesystem::path outputsDirectory_;
  Clock clock_;
  quill::runtime::Scope scope_;
};

}  // namespace app::daemon::openssh::impl
