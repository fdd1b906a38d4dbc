// The Windows client's host: the bridge's pipe opened as a client (overlapped: its reads and the
// pump's writes run at the same time, each with its own event) and the process's standard streams.

#include "ombrix/windows/win32/windows_headers.h"

#include <string>

#include "ombrix/windows/bridge_client_host.h"
#include "ombrix/windows/platform.h"
#include "ombrix/windows/wide_text.h"

namespace ombrix::windows {

namespace {

// One overlapped transfer on the pipe, waited for to its end; the count, or -1 on a failure.
long Transfer(HANDLE pipe, bool reading, char* data, DWORD size) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return -1;
  DWORD count = 0;
  BOOL done = reading ? ReadFile(pipe, data, size, nullptr, &overlapped) : WriteFile(pipe, data, size, nullptr, &overlapped);
  if (!done && GetLastError() != ERROR_IO_PENDING) {
    const DWORD error = GetLastError();
    CloseHandle(overlapped.hEvent);
    return reading && error == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  done = GetOverlappedResult(pipe, &overlapped, &count, TRUE);
  const DWORD error = done ? 0 : GetLastError();
  CloseHandle(overlapped.hEvent);
  if (!done) return reading && error == ERROR_BROKEN_PIPE ? 0 : -1;
  return static_cast<long>(count);
}

class SystemClientHost final : public BridgeClientHost {
 public:
  ~SystemClientHost() override {
    if (pipe_ != nullptr) CloseHandle(pipe_);
  }
  bool Connect(const std::string& pipe_name) override {
    auto opened = platform::OpenPipeAsClient(Utf16Of(pipe_name));
    if (!std::holds_alternative<platform::Handle>(opened)) return false;
    pipe_ = static_cast<HANDLE>(std::get<platform::Handle>(opened));
    return true;
  }
  bool Send(std::string_view bytes) override {
    std::string copy(bytes);
    for (std::size_t sent = 0; sent < copy.size();) {
      const long count = Transfer(pipe_, false, copy.data() + sent, static_cast<DWORD>(copy.size() - sent));
      if (count <= 0) return false;
      sent += static_cast<std::size_t>(count);
    }
    return true;
  }
  long Receive(char* buffer, std::size_t size) override {
    return Transfer(pipe_, true, buffer, static_cast<DWORD>(size));
  }
  long ReadInput(char* buffer, std::size_t size) override {
    DWORD count = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &count, nullptr))
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<long>(count);
  }
  bool Write(int stream, std::string_view bytes) override {
    HANDLE target = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    while (!bytes.empty()) {
      DWORD count = 0;
      if (!WriteFile(target, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) || count == 0) return false;
      bytes.remove_prefix(count);
    }
    return true;
  }

 private:
  HANDLE pipe_ = nullptr;
};

}  // namespace

std::unique_ptr<BridgeClientHost> MakeBridgeClientHost() { return std::make_unique<SystemClientHost>(); }

}  // namespace ombrix::windows
