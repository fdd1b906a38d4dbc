#include "ombrix/entry/external_cli.h"

#include "ombrix/entry/lifecycle/process_exit.h"
#include "ombrix/logging/backtrace.h"
#include "ombrix/service/bridge/wire.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace ombrix::entry {
namespace {

using lifecycle::ExitProcess;

constexpr size_t kStdinChunk = 512;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadExactly(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

class FramedSocket {
 public:
  explicit FramedSocket(int fd) : fd_(fd) {}

  bool Send(const bridge::MessageFromCommand& message) {
    std::string frame;
    try {
      frame = bridge::Frame(bridge::Encode(message));
    } catch (const bridge::BridgeProtocolError&) {
      return false;
    }
    std::lock_guard lock(send_mutex_);
    return WriteAll(fd_, frame.data(), frame.size());
  }

  // The next message, or nothing when the connection ended or the frame is bad.
  std::optional<bridge::MessageToCommand> Receive() {
    unsigned char header[4];
    if (!ReadExactly(fd_, reinterpret_cast<char*>(header), 4)) return std::nullopt;
    try {
      std::string body(bridge::FrameLength(header), '\0');
      if (!ReadExactly(fd_, body.data(), body.size())) return std::nullopt;
      return bridge::DecodeToCommand(body);
    } catch (const bridge::BridgeProtocolError&) {
      return std::nullopt;
    }
  }

 private:
  int fd_;
  std::mutex send_mutex_;
};

int ConnectUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bridge::Launch LaunchMessage(const std::vector<std::string>& remaining) {
  bridge::Launch launch;
  {
    std::lock_guard lock(logging::EnvironmentMutex());
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string text = *entry;
      const auto eq = text.find('=', 1);
      if (eq != std::string::npos) launch.environment[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) ExitProcess(kExitNoPermission);
  const auto workdir = std::filesystem::current_path(ec);
  if (ec) ExitProcess(kExitNoPermission);
  launch.pid = ::getpid();
  launch.exe_name = exe.string();
  launch.workdir = workdir.string();
  launch.args = remaining;
  return launch;
}

}  // namespace

void RunExternalCliClient(const std::string& entry, const std::vector<std::string>& remaining) {
  // The entry is the launcher (or its socket): both name the same socket.
  const int fd = ConnectUnix(bridge::SocketPathOf(entry));
  if (fd < 0) ExitProcess(kExitProtocolError);
  static FramedSocket* socket = new FramedSocket(fd);  // used by the stdin thread until the process ends
  if (!socket->Send(LaunchMessage(remaining))) ExitProcess(kExitProtocolError);

  // Standard input is relayed by a thread of its own; after its end it sends StdinEof once and stops.
  std::thread([] {
    char buffer[kStdinChunk];
    for (;;) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!socket->Send(bridge::SubsequentMessage{bridge::StdinEof{}})) ExitProcess(kExitProtocolError);
        return;
      }
      if (!socket->Send(bridge::SubsequentMessage{bridge::Stdin{std::string(buffer, static_cast<size_t>(n))}}))
        ExitProcess(kExitProtocolError);
    }
  }).detach();

  for (;;) {
    const auto message = socket->Receive();
    if (!message) ExitProcess(kExitProtocolError);
    if (const auto* out = std::get_if<bridge::Stdout>(&*message)) {
      if (!WriteAll(1, out->data.data(), out->data.size())) ExitProcess(kExitIoError);
    } else if (const auto* err = std::get_if<bridge::Stderr>(&*message)) {
      if (!WriteAll(2, err->data.data(), err->data.size())) ExitProcess(kExitIoError);
    } else {
      // Both streams are written unbuffered, so nothing is left to flush.
      ExitProcess(std::get<bridge::ExitCode>(*message).code & 0xFF);
    }
  }
}

}  // namespace ombrix::entry
