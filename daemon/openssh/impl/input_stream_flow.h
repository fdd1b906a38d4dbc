#pragma once
// Reads one byte stream of a child (its standard output or error) from the moment it is made and
// publishes what it reads twice: the chunks as read and the text lines (LF or CR LF ends a line; a last
// piece without a line end is a line when it is not empty). Each keeps a replay window of 50 items.

#include "daemon/openssh/impl/shared_flow.h"
#include "kernel/runtime/scope.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace app::daemon::openssh::impl {

using Chunk = std::shared_ptr<const std::vector<uint8_t>>;

class InputStreamRepeatableFlow {
 public:
  static constexpr size_t kReplay = 50;
  // Takes ownership of `fd` and starts the reader task in `scope`.
  InputStreamRepeatableFlow(const quill::runtime::Scope& scope, std::string name, int fd);

  const FinishMarkedSharedFlow<Chunk>& byteArrayFlow() const { return bytes_; }
  const FinishMarkedSharedFlow<std::string>& stringFlow() const { return lines_; }
  const quill::runtime::JobPtr& job() const { return job_; }

 private:
  FinishMarkedSharedFlow<Chunk> bytes_{kReplay};
  FinishMarkedSharedFlow<std::string> lines_{kReplay};
  quill::runtime::JobPtr job_;
};

// Decodes UTF-8, with U+FFFD for every byte that does not belong to a valid sequence.
std::string decodeUtf8Lossy(const std::vector<uint8_t>& bytes);

}  // namespace app::daemon::openssh::impl
