#include "ombrix/entry/dev_tools.h"

#include "ombrix/entry/lifecycle/process_exit.h"
#include "ombrix/logging/backtrace.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace ombrix::entry {
namespace {

using lifecycle::Panic;
using logging::OsErrorText;

constexpr size_t kEchoBufferSize = 65536;

std::string LastError() { return OsErrorText(errno); }

// A tool's own line on standard error.
void Say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(2, text.data(), text.size());
}

// 0 when everything was written, else the errno of the failed write.
int WriteAllTo(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? EIO : errno;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

ssize_t ReadSome(int fd, char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// A connected Unix-domain stream socket, or -1 with errno set.
int ConnectUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Copies `from` to `to` until the end of `from`; 0, or the errno of the failed step.
int Copy(int from, int to) {
  char buffer[8192];
  for (;;) {
    const ssize_t n = ReadSome(from, buffer, sizeof buffer);
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int error = WriteAllTo(to, buffer, static_cast<size_t>(n))) return error;
  }
}

}  // namespace

void RunUnixSocketEcho(const UnixSocketEcho& options) {
  const std::string& prefix = options.echo_prefix;
  if (prefix.size() > kEchoBufferSize) {
    Panic(fmt::format("echo prefix of {} bytes does not fit into the {}-byte message buffer", prefix.size(),
                      kEchoBufferSize));
  }
  std::vector<char> buffer(kEchoBufferSize);
  std::memcpy(buffer.data(), prefix.data(), prefix.size());
  if (options.client.empty()) {
    if (!options.server.empty()) Panic("not yet implemented");
    Say("Either server or client should be specified");
    lifecycle::ExitProcess(1);
  }
  const int fd = ConnectUnix(options.client);
  if (fd < 0) Panic(prefix + " Failed to listen on '" + options.client + "': " + LastError());
  Say(prefix + " Connected to '" + options.client + "'");
  for (uint64_t remaining = options.max_messages;; --remaining) {
    Say(fmt::format("{} max_messages = {}", prefix, remaining));
    if (remaining == 0) break;
    const ssize_t n = ReadSome(fd, buffer.data() + prefix.size(), kEchoBufferSize - prefix.size());
    if (n < 0) Panic(prefix + " Failed to read from the socket: " + LastError());
    Say(fmt::format("{} Read {} bytes", prefix, n));
    if (n == 0) break;
    const size_t total = prefix.size() + static_cast<size_t>(n);
    if (const int error = WriteAllTo(fd, buffer.data(), total)) {
      Panic(prefix + " Failed to write to the socket: " + OsErrorText(error));
    }
    Say(fmt::format("{} Wrote {} bytes", prefix, total));
  }
  ::close(fd);
}

void RunUnixSocketProxy(const UnixSocketProxy& options) {
  const int fd = ConnectUnix(options.path);
  if (fd < 0) Panic("Failed to connect to '" + options.path + "': " + LastError());
  std::thread upstream([fd] {
    if (const int error = Copy(0, fd)) Panic("Failed to read from stdin or write to socket: " + OsErrorText(error));
    if (::shutdown(fd, SHUT_WR) != 0) Panic("Failed to shutdown socket write: " + LastError());
  });
  std::thread downstream([fd] {
    if (const int error = Copy(fd, 1)) Panic("Failed to read from socket or write to stdout: " + OsErrorText(error));
    if (!lifecycle::WriteStdout("")) Panic("Failed to flush stdout: " + LastError());
  });
  upstream.join();
  downstream.join();
  ::close(fd);
}

void RunTcpSocketEchoServer(const TcpSocketEchoServer& options) {
  if (options.port > 65535) Panic(fmt::format("invalid socket address 127.0.0.1:{}: invalid port value", options.port));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) Panic("Failed to create a TCP socket: " + LastError());
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(options.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0) {
    Panic(fmt::format("Failed to bind 127.0.0.1:{}: {}", options.port, LastError()));
  }
  Say("Socket bound");
  std::vector<std::thread> connections;
  for (uint32_t i = 0; i < options.connections; ++i) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) Panic("Failed to accept a connection: " + LastError());
    // Pieces of at most 8 bytes go back in the order they came.
    connections.emplace_back([connection] {
      char chunk[8];
      for (;;) {
        const ssize_t n = ReadSome(connection, chunk, sizeof chunk);
        if (n < 0) {
          Say("Error: " + LastError());
          continue;
        }
        if (n == 0) break;
        if (const int error = WriteAllTo(connection, chunk, static_cast<size_t>(n))) {
          Panic("Failed to write to the connection: " + OsErrorText(error));
        }
      }
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
    });
  }
  for (auto& connection : connections) connection.join();
  ::close(listener);
}

void RunVsockEchoServer() {
  const int listener = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) Panic("Failed to create a virtual socket: " + LastError());
  sockaddr_vm address{};
  address.svm_family = AF_VSOCK;
  address.svm_cid = VMADDR_CID_ANY;
  address.svm_port = VMADDR_PORT_ANY;
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Panic("Failed to bind a virtual socket: " + LastError());
  }
  Say(fmt::format("Port: {}", address.svm_port));
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) {
    OMBRIX_ERROR("ombrix::vsock_echo", "Failed to accept vsock connection: " + LastError());
    Say("No connection");
  } else {
    char buffer[1024];
    for (;;) {
      const ssize_t n = ReadSome(connection, buffer, sizeof buffer);
      if (n < 0) {
        Say("Could not read: " + LastError());
        break;
      }
      if (n == 0) break;
      if (const int error = WriteAllTo(connection, buffer, static_cast<size_t>(n))) {
        Say("Could not write: " + OsErrorText(error));
      }
    }
    ::close(connection);
  }
  ::close(listener);
}

void RunStreamsEchoServer(bool use_std_err) {
  FILE* out = use_std_err ? stderr : stdout;
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == EOF) {
      if (std::ferror(stdin)) {
        if (errno == EINTR) {
          std::clearerr(stdin);
          continue;
        }
        Panic("Failed to read from stdin: " + LastError());
      }
      return;
    }
    std::lock_guard lock(lifecycle::StdoutMutex());
    if (std::fputc(c, out) == EOF || std::fflush(out) != 0) Panic("Failed to write: " + LastError());
  }
}

void QueryTerminalSize() {
  const int tty = ::open("/dev/tty", O_RDONLY | O_CLOEXEC);
  if (tty < 0) {
    lifecycle::WriteStdout("N: No terminal\n");
    return;
  }
  winsize size{};
  const int result = ::ioctl(tty, TIOCGWINSZ, &size);
  const int error = errno;
  ::close(tty);
  if (result != 0) {
    OMBRIX_WARN("term_size::term_size", "tcgetwinsize error: " + OsErrorText(error));
    lifecycle::WriteStdout("N: No terminal\n");
    return;
  }
  lifecycle::WriteStdout(fmt::format("Y: {}x{}\n", size.ws_col, size.ws_row));
}

void ListEnvironment() {
  std::unordered_map<std::string, std::string> variables;
  {
    std::lock_guard lock(logging::EnvironmentMutex());
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string text = *entry;
      const auto eq = text.find('=', 1);
      if (eq != std::string::npos) variables[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  std::string listing;
  for (const auto& [name, value] : variables) listing += name + "=" + value + "\n";
  lifecycle::WriteStdout(listing);
}

boost::asio::awaitable<void> RunExecExample() {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    Panic("Failed to create pipes: " + LastError());
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char sh[] = "sh", dash_c[] = "-c", command[] = "ls -lh";
  char* argv[] = {sh, dash_c, command, nullptr};
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, "sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) Panic("Failed to start sh: " + OsErrorText(spawned));
  std::string data;
  char buffer[4096];
  for (ssize_t n; (n = ReadSome(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) Panic("Failed to read the output of sh: " + LastError());
    data.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  lifecycle::WriteStdout(fmt::format("Data: {}, exit code {}\n", data, code));
  co_return;
}

}  // namespace ombrix::entry
