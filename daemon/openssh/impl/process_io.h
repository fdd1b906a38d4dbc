#pragma once
// Running a short tool to its end: both output streams read while it runs, then its exit code.

#include "daemon/openssh/impl/child_process.h"

#include <memory>
#include <string>

namespace app::daemon::openssh::impl {

struct CollectedOutput {
  std::string output;
  std::string errorOutput;
  int32_t exitCode = 0;
};

// Reads the file descriptor to its end on the reactor and closes it; bytes decoded as UTF-8.
quill::runtime::Task<std::string> readAllText(int fd);
// Reads standard output, standard error and the exit code concurrently.
quill::runtime::Task<CollectedOutput> collectOutput(std::shared_ptr<ChildProcess> child);

}  // namespace app::daemon::openssh::impl
