#include "daemon/openssh/impl/platform/pipe_reader.h"

#include "kernel/base/errors.h"
#include "kernel/runtime/asio.h"
#include "kernel/runtime/dispatcher.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/system/system_error.hpp>

#include <windows.h>

#include <io.h>

namespace app::daemon::openssh::impl::platform {

namespace rt = quill::runtime;

namespace {

// The end of a pipe: its writer closed it (the broken pipe) or the system says so.
bool isEnd(const boost::system::error_code& error) {
  return error == boost::asio::error::eof || error == boost::asio::error::broken_pipe ||
         error.value() == ERROR_BROKEN_PIPE || error.value() == ERROR_HANDLE_EOF;
}

}  // namespace

// The child's output pipes are named pipes opened for overlapped reads: each read waits on the
// reactor's completion port, so a child that keeps its pipes open holds no thread.
struct PipeReader::State {
  boost::asio::windows::stream_handle stream{rt::Reactor()};
};

PipeReader::PipeReader(int fd) : state_(std::make_unique<State>()) {
  if (fd < 0) return;
  // The stream takes a handle of its own: the descriptor's is closed with the descriptor.
  HANDLE own = nullptr;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  const bool copied = handle != INVALID_HANDLE_VALUE &&
                      DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS);
  const DWORD error = GetLastError();
  ::_close(fd);
  if (!copied) throw quill::util::IOException("Cannot read a child's pipe: error " + std::to_string(error));
  boost::system::error_code failure;
  state_->stream.assign(own, failure);
  if (failure) {
    CloseHandle(own);
    throw boost::system::system_error(failure, "Cannot read a child's pipe");
  }
}

PipeReader::~PipeReader() = default;

bool PipeReader::isOpen() const { return state_->stream.is_open(); }

rt::Task<std::size_t> PipeReader::readSome(std::span<uint8_t> buffer) {
  try {
    co_return co_await state_->stream.async_read_some(boost::asio::buffer(buffer.data(), buffer.size()), rt::use_task);
  } catch (const boost::system::system_error& error) {
    if (isEnd(error.code())) co_return 0;
    throw;
  }
}

void PipeReader::close() {
  boost::system::error_code ignored;
  state_->stream.close(ignored);
}

std::vector<uint8_t> PipeReader::drain(int fd) {
  std::vector<uint8_t> bytes;
  if (fd < 0) return bytes;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  // A read with its own event works on both kinds of pipe end, the overlapped and the ordinary.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  uint8_t buffer[4096];
  while (handle != INVALID_HANDLE_VALUE && event) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD count = 0;
    bool read = ReadFile(handle, buffer, sizeof buffer, &count, &overlapped);
    if (!read && GetLastError() == ERROR_IO_PENDING) read = GetOverlappedResult(handle, &overlapped, &count, TRUE);
    if (!read || count == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
  if (event) CloseHandle(event);
  ::_close(fd);
  return bytes;
}

}  // namespace app::daemon::openssh::impl::platform
