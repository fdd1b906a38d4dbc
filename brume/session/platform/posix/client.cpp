// The attached client on a POSIX terminal: raw mode while attached, restored on every way out;
// SIGHUP and SIGTERM detach with 0.

#include "brume/session/client.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "brume/session/client_loop.h"
#include "brume/session/session_frames.h"

namespace brume::session {
namespace {

struct Shared {
  Socket socket;
  std::atomic<bool> closing{false};
  std::mutex write_lock;
  explicit Shared(Socket s) : socket(std::move(s)) {}

  IoStatus send(const SessionFrame& frame) {
    auto bytes = frame_encode(frame);
    if (!bytes) return bytes.error();
    std::lock_guard guard(write_lock);
    return send_all(socket.fd(), bytes->data(), bytes->size());
  }
  void depart() {
    closing.exchange(true);
    socket_shutdown(socket.fd());
  }
};

// The terminal as the client found it.
struct TerminalState {
  bool saved = false;
  termios original{};
};
TerminalState g_terminal;
// The close action: its own share of the socket, set at most once and kept for the rest of the
// process, so that a SIGHUP or SIGTERM after attach_client has returned finds it alive.
std::atomic<const std::shared_ptr<Shared>*> g_close_action{nullptr};

void restore_terminal() {
  if (g_terminal.saved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_terminal.original);
}

void on_detach_signal(int) {
  if (const std::shared_ptr<Shared>* action = g_close_action.load()) {
    Shared* shared = action->get();
    shared->closing.store(true);
    ::shutdown(shared->socket.fd(), SHUT_RDWR);
  }
}

IoStatus write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno_error(errno);
    if (w == 0) return IoError{IoKind::WriteZero, "failed to write whole buffer"};
    data += w;
    n -= size_t(w);
  }
  return Done{};
}

class StandardOutputLink : public ClientLink {
 public:
  explicit StandardOutputLink(Shared& shared) : shared_(shared) {}
  IoResult<size_t> receive(uint8_t* buffer, size_t size) override {
    return socket_recv(shared_.socket.fd(), buffer, size);
  }
  IoStatus write_output(const uint8_t* data, size_t size) override { return write_all(STDOUT_FILENO, data, size); }
  bool closing() const override { return shared_.closing.load(); }

 private:
  Shared& shared_;
};

}  // namespace

WindowSize measure_window_size() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return {80, 24};
  return {ws.ws_col, ws.ws_row};
}

CommandResult<uint32_t> attach_client(const std::string& id, Socket socket) {
  if (auto checked = check_session_info(id, query_session_info(socket.fd())); !checked) return checked.error();

  bool input_is_terminal = isatty(STDIN_FILENO);
  if (input_is_terminal) {
    if (tcgetattr(STDIN_FILENO, &g_terminal.original) != 0)
      return command_error("cannot set up the terminal: " + errno_error(errno).text, "terminal");
    g_terminal.saved = true;
    termios raw = g_terminal.original;
    cfmakeraw(&raw);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
      auto error = errno_error(errno);
      restore_terminal();
      return command_error("cannot set up the terminal: " + error.text, "terminal");
    }
  }
  struct Restore {
    ~Restore() { restore_terminal(); }
  } restore;

  auto shared = std::make_shared<Shared>(std::move(socket));
  auto close_action = std::make_unique<const std::shared_ptr<Shared>>(shared);
  const std::shared_ptr<Shared>* expected = nullptr;
  if (!g_close_action.compare_exchange_strong(expected, close_action.get()))
    return command_error("cannot catch the close of the console: the console close action is set already", "process");
  close_action.release();  // the slot owns it from here on
  struct sigaction action {};
  action.sa_handler = on_detach_signal;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGHUP, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0)
    return command_error("cannot catch the close of the console: " + errno_error(errno).text, "process");

  WindowSize size = measure_window_size();
  if (auto sent = shared->send(frame::Hello{PROTOCOL_VERSION, size.cols, size.rows}); !sent)
    return command_error("the connection to session " + id + " failed: " + sent.error().text, "socket");

  try {
    std::thread([shared, input_is_terminal] {
      pthread_setname_np(pthread_self(), "input");
      std::vector<uint8_t> buffer(65536);
      for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // The end of a terminal is the user leaving; the end of a pipe or file only ends the input.
          if (input_is_terminal) shared->depart();
          return;
        }
        if (!shared->send(frame::Input{Bytes(buffer.begin(), buffer.begin() + n)})) return;
      }
    }).detach();
    std::thread([shared, size] {
      pthread_setname_np(pthread_self(), "size");
      WindowSize last = size;
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WindowSize now = measure_window_size();
        if (now == last) continue;
        if (!shared->send(frame::Resize{now.cols, now.rows})) return;
        last = now;
      }
    }).detach();
  } catch (const std::system_error& error) {
    return command_error(std::string("cannot start a thread: ") + error.what(), "process");
  }

  StandardOutputLink link(*shared);
  return receive_session(id, link);
}

}  // namespace brume::session
