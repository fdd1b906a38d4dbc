// Windows: the hook's standard input and output, its UTF-16 environment and the supervisor's
// Winsock session socket; the flow is the portable one (hook_command).

#include <winsock2.h>  // before windows.h, which would bring the old Winsock otherwise
#include <windows.h>

#include <cstdlib>

#include "brume/session/hook_command.h"
#include "brume/session/platform/windows/client.h"
#include "brume/session/platform/windows/commands.h"
#include "brume/session/platform/windows/session_dir.h"
#include "brume/session/platform/windows/session_sockets.h"
#include "brume/session/platform/windows_session_paths.h"
#include "brume/session/platform/windows_text.h"

namespace brume::session::windows {
namespace {

class WindowsHookSteps : public HookSteps {
 public:
  std::optional<std::string> environment(const std::string& name) override {
    auto wide_name = windows_text::widen(name);
    std::wstring key(wide_name.begin(), wide_name.end());
    DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    DWORD length = GetEnvironmentVariableW(key.c_str(), value.data(), size);
    if (length == 0 || length >= size) return std::nullopt;
    return windows_text::wtf8(windows_text::Wide(value.begin(), value.begin() + length));
  }
  std::optional<std::string> existing_dir(const std::optional<std::string>& option) override {
    auto dir = existing_session_dir(option);
    if (!dir || !dir.value().has_value()) return std::nullopt;
    return *dir.value();
  }
  InputRead input_reader() override {
    return [](uint8_t* buffer, size_t size) -> std::optional<size_t> {
      DWORD read = 0;
      const DWORD want = DWORD(std::min<size_t>(size, 1u << 20));
      if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, want, &read, nullptr)) return size_t(read);
      // The writer of a pipe closed it: the end of the input.
      if (GetLastError() == ERROR_BROKEN_PIPE) return size_t(0);
      return std::nullopt;
    };
  }
  bool connect_supervisor(const std::string& dir, const std::string& id, Deadline deadline) override {
    auto socket = connect_with_deadline(windows_dir::session_socket_path(dir, id), deadline);
    if (!socket) return false;
    socket_ = std::move(socket.value());
    return true;
  }
  std::optional<SessionFrame> read_frame(Deadline deadline) override {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    if (!set_read_timeout(socket_.handle(), std::chrono::duration_cast<std::chrono::nanoseconds>(left))) return std::nullopt;
    const SOCKET handle = socket_.handle();
    return next_session_frame([handle](uint8_t* buffer, size_t size) { return socket_recv(handle, buffer, size); });
  }
  bool send_frame(const Bytes& bytes, Deadline deadline) override {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    if (!set_write_timeout(socket_.handle(), std::chrono::duration_cast<std::chrono::nanoseconds>(left))) return false;
    return bool(send_all(socket_.handle(), bytes.data(), bytes.size()));
  }
  void write_output(const Bytes& answer) override {
    (void)write_text(GetStdHandle(STD_OUTPUT_HANDLE), std::string(answer.begin(), answer.end()));
  }

 private:
  WinSocket socket_;
};

}  // namespace

uint32_t run_hook(const std::optional<std::string>& session_dir, const HookArgs& args) {
  WindowsHookSteps steps;
  return run_hook_flow(session_dir, args, steps);
}

}  // namespace brume::session::windows
