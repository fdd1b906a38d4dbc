#pragma once
// The read end of a child's output pipe, read chunk by chunk from a task.

#include "kernel/runtime/fwd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace app::daemon::openssh::impl::platform {

class PipeReader {
 public:
  // Takes the descriptor (ChildProcess::takeOutput); -1 is a stream that is already closed.
  explicit PipeReader(int fd);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool isOpen() const;
  // The bytes read into `buffer`, 0 at the end of the stream.
  quill::runtime::Task<std::size_t> readSome(std::span<uint8_t> buffer);
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace app::daemon::openssh::impl::platform
