// Windows: the attached client on a console: virtual-terminal raw mode and UTF-8 code pages while
// attached, put back on every way out; close, logoff, shutdown and Ctrl+Break detach with 0.
// Compiled against the Windows headers only.

#include "brume/session/platform/windows/client.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "brume/session/client_loop.h"
#include "brume/session/named_thread.h"
#include "brume/session/platform/windows_console.h"
#include "brume/session/session_frames.h"

namespace brume::session::windows {
namespace {

using windows_console::Stream;

bool valid_handle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

HANDLE standard(Stream stream) { return GetStdHandle(stream == Stream::Input ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE); }

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return valid_handle(handle) && GetConsoleMode(handle, &mode);
}

class SystemConsole : public windows_console::Console {
 public:
  std::optional<uint32_t> mode(Stream stream) override {
    HANDLE handle = standard(stream);
    DWORD mode = 0;
    if (!valid_handle(handle) || !GetConsoleMode(handle, &mode)) return std::nullopt;
    return uint32_t(mode);
  }
  bool set_mode(Stream stream, uint32_t mode) override { return SetConsoleMode(standard(stream), DWORD(mode)); }
  uint32_t code_page(Stream stream) override { return stream == Stream::Input ? GetConsoleCP() : GetConsoleOutputCP(); }
  bool set_code_page(Stream stream, uint32_t page) override {
    return stream == Stream::Input ? SetConsoleCP(page) : SetConsoleOutputCP(page);
  }
  std::string last_error() override { return windows::last_error(GetLastError()).text; }
};

// The socket and `closing`, shared by the main thread, "input", the close action and the writer.
struct Shared {
  WinSocket socket;
  std::atomic<bool> closing{false};
  std::mutex write_lock;
  explicit Shared(WinSocket s) : socket(std::move(s)) {}

  IoStatus send(const SessionFrame& frame) {
    auto bytes = frame_encode(frame);
    if (!bytes) return bytes.error();
    std::lock_guard guard(write_lock);
    return send_all(socket.handle(), bytes->data(), bytes->size());
  }
  void depart() {
    closing.exchange(true);
    socket_shutdown(socket.handle());
  }
};

// The close action: set once for the process and kept, like the handler that runs it.
std::atomic<Shared*> g_close_action{nullptr};
std::shared_ptr<Shared> g_close_action_owner;

BOOL WINAPI on_console_control(DWORD type) {
  if (!windows_console::control_type_detaches(type)) return FALSE;
  if (Shared* shared = g_close_action.load()) {
    shared->depart();
    // Time for the main thread to put the console back and leave with 0 before the system ends us.
    Sleep(2000);
  }
  return TRUE;
}

WindowSize measure_window() {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  bool readable = valid_handle(output) && GetConsoleScreenBufferInfo(output, &info);
  return windows_console::window_size_from_rect(readable, info.srWindow.Left, info.srWindow.Top, info.srWindow.Right,
                                                info.srWindow.Bottom);
}

IoStatus write_all(HANDLE output, const uint8_t* data, size_t size) {
  while (size > 0) {
    DWORD written = 0;
    DWORD chunk = DWORD(std::min<size_t>(size, 0x7FFFFFFF));
    if (!WriteFile(output, data, chunk, &written, nullptr)) return last_error(GetLastError());
    if (written == 0) return IoError{IoKind::WriteZero, "failed to write whole buffer"};
    data += written;
    size -= written;
  }
  return Done{};
}

void read_console_input(const std::shared_ptr<Shared>& shared) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  windows_console::InputTranslator translator;
  std::vector<wchar_t> units(windows_console::kConsoleReadUnits);
  for (;;) {
    DWORD read = 0;
    if (!ReadConsoleW(input, units.data(), DWORD(units.size()), &read, nullptr) || read == 0) {
      shared->depart();
      return;
    }
    std::vector<char16_t> wide(units.begin(), units.begin() + read);
    std::string text = translator.take(wide.data(), wide.size());
    if (text.empty()) continue;
    if (!shared->send(frame::Input{Bytes(text.begin(), text.end())})) return;
  }
}

// A pipe or a file: its end only ends the input; the client goes on showing output.
void read_byte_input(const std::shared_ptr<Shared>& shared) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (!valid_handle(input)) return;
  std::vector<uint8_t> buffer(kClientReadChunk);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(input, buffer.data(), DWORD(buffer.size()), &read, nullptr) || read == 0) return;
    if (!shared->send(frame::Input{Bytes(buffer.begin(), buffer.begin() + read)})) return;
  }
}

class ConsoleLink : public ClientLink {
 public:
  ConsoleLink(Shared& shared, HANDLE output) : shared_(shared), output_(output) {}
  IoResult<size_t> receive(uint8_t* buffer, size_t size) override {
    return socket_recv(shared_.socket.handle(), buffer, size);
  }
  IoStatus write_output(const uint8_t* data, size_t size) override { return write_all(output_, data, size); }
  bool closing() const override { return shared_.closing.load(); }

 private:
  Shared& shared_;
  HANDLE output_;
};

CommandResult<uint32_t> attached(const std::string& id, const std::shared_ptr<Shared>& shared) {
  Shared* expected = nullptr;
  if (!g_close_action.compare_exchange_strong(expected, shared.get()))
    return command_error("cannot catch the close of the console: the console close action is set already", "process");
  g_close_action_owner = shared;
  if (!SetConsoleCtrlHandler(on_console_control, TRUE))
    return command_error("cannot catch the close of the console: " + last_error(GetLastError()).text, "process");

  WindowSize size = measure_window();
  if (auto sent = shared->send(frame::Hello{PROTOCOL_VERSION, size.cols, size.rows}); !sent)
    return command_error("the connection to session " + id + " failed: " + sent.error().text, "socket");

  bool input_is_console = is_console(GetStdHandle(STD_INPUT_HANDLE));
  try {
    std::thread([shared, input_is_console] {
      name_this_thread("input");
      if (input_is_console && is_console(GetStdHandle(STD_INPUT_HANDLE))) read_console_input(shared);
      else read_byte_input(shared);
    }).detach();
    std::thread([shared, size] {
      name_this_thread("size");
      WindowSize last = size;
      for (;;) {
        Sleep(100);
        WindowSize now = measure_window();
        if (now == last) continue;
        if (!shared->send(frame::Resize{now.cols, now.rows})) return;
        last = now;
      }
    }).detach();
  } catch (const std::system_error& error) {
    return command_error(std::string("cannot start a thread: ") + error.what(), "process");
  }

  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!valid_handle(output)) return command_error("cannot write the output: no standard handle", "output");
  ConsoleLink link(*shared, output);
  return receive_session(id, link);
}

}  // namespace

WindowSize measure_window_size() { return measure_window(); }

IoStatus write_text(HANDLE output, const std::string& text) {
  return write_all(output, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

CommandResult<uint32_t> attach_client(const std::string& id, WinSocket socket) {
  if (auto checked = check_session_info(id, query_session_info(socket.handle())); !checked) return checked.error();
  SystemConsole console;
  auto state = windows_console::set_up_console(console);
  if (!state) return state.error();
  auto shared = std::make_shared<Shared>(std::move(socket));
  auto result = attached(id, shared);
  windows_console::restore_console_modes(console, state.value());
  return result;
}

}  // namespace brume::session::windows
