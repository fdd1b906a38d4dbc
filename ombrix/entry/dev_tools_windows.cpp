// The developer tools of the Windows build: the TCP and standard-stream echo servers and the
// executor example as on Linux; the Unix-socket echo is refused.

#include "ombrix/entry/dev_tools.h"

#include "ombrix/entry/process_environment.h"

#include "ombrix/entry/lifecycle/process_exit.h"
#include "ombrix/logging/backtrace.h"
#include "ombrix/service/spawning/spawn.h"
#include "ombrix/windows/wide_text.h"

#include <fmt/format.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include "ombrix/windows/win32/windows_headers.h"

#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

namespace ombrix::entry {
namespace {

using lifecycle::Panic;

void Say(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string SocketErrorText(int code) {
  std::string text = std::system_category().message(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text + " (os error " + std::to_string(code) + ")";
}
std::string LastSocketError() { return SocketErrorText(WSAGetLastError()); }

bool SendAll(SOCKET socket, const char* data, int size) {
  while (size > 0) {
    const int n = ::send(socket, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace

void RunUnixSocketEcho(const UnixSocketEcho&) {
  Say("Not implemented for Windows");
  lifecycle::ExitProcess(1);
}

void RunUnixSocketProxy(const UnixSocketProxy&) { RunUnixSocketEcho({}); }
void RunVsockEchoServer() { RunUnixSocketEcho({}); }
void QueryTerminalSize() { lifecycle::WriteStdout("N: No terminal\n"); }

void RunTcpSocketEchoServer(const TcpSocketEchoServer& options) {
  if (options.port > 65535) Panic(fmt::format("invalid socket address 127.0.0.1:{}: invalid port value", options.port));
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) Panic("Failed to start the socket library");
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) Panic("Failed to create a TCP socket: " + LastSocketError());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(options.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0)
    Panic(fmt::format("Failed to bind 127.0.0.1:{}: {}", options.port, LastSocketError()));
  Say("Socket bound");
  std::vector<std::thread> connections;
  for (uint32_t i = 0; i < options.connections; ++i) {
    const SOCKET connection = ::accept(listener, nullptr, nullptr);
    if (connection == INVALID_SOCKET) Panic("Failed to accept a connection: " + LastSocketError());
    // Pieces of at most 8 bytes go back in the order they came.
    connections.emplace_back([connection] {
      char chunk[8];
      for (;;) {
        const int n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n < 0) {
          Say("Error: " + LastSocketError());
          break;
        }
        if (n == 0) break;
        if (!SendAll(connection, chunk, n)) Panic("Failed to write to the connection: " + LastSocketError());
      }
      ::shutdown(connection, SD_SEND);
      ::closesocket(connection);
    });
  }
  for (auto& connection : connections) connection.join();
  ::closesocket(listener);
}

void RunStreamsEchoServer(bool use_std_err) {
  FILE* out = use_std_err ? stderr : stdout;
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == EOF) {
      if (std::ferror(stdin)) Panic("Failed to read from stdin");
      return;
    }
    std::lock_guard lock(lifecycle::StdoutMutex());
    if (std::fputc(c, out) == EOF || std::fflush(out) != 0) Panic("Failed to write");
  }
}

void ListEnvironment() {
  std::string listing;
  for (const auto& [name, value] : ProcessEnvironment()) listing += name + "=" + value + "\n";
  lifecycle::WriteStdout(listing);
}

// "sh -c 'ls -lh'" as on Linux, started by the Windows spawn like every other child (found through
// PATH); a host without sh fails to start it. Its standard error is a pipe that nothing reads, and its
// input stays open and empty, both until it is released at the end.
boost::asio::awaitable<void> RunExecExample() {
  namespace spawning = service::spawning;
  spawning::Command command{"sh", {"-c", "ls -lh"}, std::nullopt, spawning::EnvPolicy::Inherit()};
  std::optional<spawning::SpawnedChild> child;
  std::optional<std::string> refused;
  try {
    child = co_await spawning::SpawnChildProcess(std::move(command), spawning::StderrMode::kSeparate, false);
  } catch (const spawning::SpawnError& error) {
    refused = error.what();
  }
  if (refused) Panic("Failed to start sh: " + *refused);
  std::string data;
  std::uint8_t buffer[4096];
  for (;;) {
    const auto read = co_await child->stdout_reader->ReadSome(buffer);
    if (read.error != 0) Panic("Failed to read the output of sh: " + spawning::ErrnoText(read.error));
    if (read.count == 0) break;
    data.append(reinterpret_cast<const char*>(buffer), read.count);
  }
  const auto exit = co_await child->process->Wait2();
  const int code = exit.status.kind == spawning::ProcessExitCode::Kind::kCode ? exit.status.code : -1;
  lifecycle::WriteStdout(fmt::format("Data: {}, exit code {}\n", data, code));
}

}  // namespace ombrix::entry
