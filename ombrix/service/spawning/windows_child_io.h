#pragma once
// Asynchronous ends of a Windows child's standard streams: the agent's ends of its anonymous pipes
// (each read and write a blocking call on the runtime's pool for blocking work), and the pseudo
// console that a terminal child runs in. Errors are HRESULTs.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "ombrix/service/spawning/read_outcome.h"
#include "ombrix/windows/pipe_streams.h"

namespace ombrix::service::spawning {

class AsyncReader {
 public:
  AsyncReader(std::shared_ptr<windows::PipeCalls> calls, void* pipe)
      : calls_(calls), pipe_(std::make_shared<windows::OwnedHandle>(std::move(calls), pipe)) {}
  // Once the agent shuts down (ReleaseChildWaits), a read that blocks is cancelled and reads as the
  // end of the stream. `buffer` must stay until the answer.
  boost::asio::awaitable<ReadOutcome> ReadSome(std::span<std::uint8_t> buffer);
  // An anonymous pipe has no read that does not wait: always "nothing ready".
  ReadOutcome TryRead(std::span<std::uint8_t>) { return {0, 0, true}; }

 private:
  std::shared_ptr<windows::PipeCalls> calls_;
  std::shared_ptr<windows::OwnedHandle> pipe_;  // open while a read on it runs
};

class AsyncWriter {
 public:
  explicit AsyncWriter(windows::PipeWriter pipe) : pipe_(std::move(pipe)) {}
  // Writes all of `data`; 0, or the HRESULT of the failure.
  boost::asio::awaitable<int> WriteAll(std::span<const std::uint8_t> data);

 private:
  windows::PipeWriter pipe_;
};

// The pseudo console of a terminal child, closed once. Closing it ends the console's side of the
// output pipe, so that its reader sees the end; it may wait until the console's last output is read,
// so a console still open when the object goes is closed on the blocking pool, never on a worker.
class PtyControl {
 public:
  using Release = void (*)(void* console);
  explicit PtyControl(void* console, Release release = DefaultRelease) : console_(console), release_(release) {}
  ~PtyControl();
  PtyControl(const PtyControl&) = delete;
  PtyControl& operator=(const PtyControl&) = delete;
  // 0 or the HRESULT; after Close, the HRESULT of ERROR_INVALID_HANDLE.
  int Resize(std::uint16_t rows, std::uint16_t cols);
  // Closes the console on the calling thread, which must not be a worker.
  void Close();

 private:
  static void DefaultRelease(void* console);
  void* Take();

  std::mutex mutex_;
  void* console_;
  Release release_;
};

}  // namespace ombrix::service::spawning
