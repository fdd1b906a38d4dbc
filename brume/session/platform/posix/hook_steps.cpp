// POSIX: the hook's standard input and output, its environment and the supervisor's Unix socket.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "brume/session/hook_command.h"
#include "brume/session/session_dir.h"
#include "brume/session/session_id.h"
#include "brume/session/session_socket.h"

namespace brume::session {
namespace {

class PosixHookSteps : public HookSteps {
 public:
  std::optional<std::string> environment(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }
  std::optional<std::string> existing_dir(const std::optional<std::string>& option) override {
    auto configured = session_dir_option(option);
    if (!configured) return std::nullopt;
    auto dir = existing_session_dir(configured);
    if (!dir || !dir->has_value()) return std::nullopt;
    return **dir;
  }
  InputRead input_reader() override {
    return [named = false](uint8_t* buffer, size_t size) mutable -> std::optional<size_t> {
      if (!named) {
        pthread_setname_np(pthread_self(), "hook-stdin");
        named = true;
      }
      for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        return size_t(n);
      }
    };
  }
  bool connect_supervisor(const std::string& dir, const std::string& id, Deadline deadline) override {
    auto sock = connect_with_deadline(session_socket_path(dir, id), deadline);
    if (!sock) return false;
    socket_ = std::move(sock.value());
    return true;
  }
  std::optional<SessionFrame> read_frame(Deadline deadline) override { return frame_read_before(socket_.fd(), deadline); }
  bool send_frame(const Bytes& bytes, Deadline deadline) override {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || !set_write_timeout(socket_.fd(), left)) return false;
    return bool(send_all(socket_.fd(), bytes.data(), bytes.size()));
  }
  void write_output(const Bytes& answer) override {
    size_t done = 0;
    while (done < answer.size()) {
      ssize_t n = write(STDOUT_FILENO, answer.data() + done, answer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += size_t(n);
    }
  }

 private:
  Socket socket_;
};

}  // namespace

uint32_t run_hook_command(const std::optional<std::string>& session_dir, const HookArgs& args) {
  PosixHookSteps steps;
  return run_hook_flow(session_dir, args, steps);
}

}  // namespace brume::session
