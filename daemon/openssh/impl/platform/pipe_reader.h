#pragma once
// The read end of a child's output pipe, read chunk by chunk from a task on the reactor (on Windows a
// pipe opened for overlapped reads: ProcessStart::overlappedOutput).

#include "kernel/runtime/fwd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace app::daemon::openssh::impl::platform {

class PipeReader {
 public:
  // Takes the descriptor (ChildProcess::takeOutput); -1 is a stream that is already closed.
  explicit PipeReader(int fd);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool isOpen() const;
  // The bytes read into `buffer`, 0 at the end of the stream; the wait holds no thread.
  quill::runtime::Task<std::size_t> readSome(std::span<uint8_t> buffer);
  void close();

  // What is left in the pipe, read by the calling thread until the end of the stream (for a child that
  // has exited), and the descriptor closed.
  static std::vector<uint8_t> drain(int fd);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace app::daemon::openssh::impl::platform
