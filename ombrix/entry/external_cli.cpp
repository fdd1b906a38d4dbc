#include "ombrix/entry/external_cli.h"

#include "ombrix/entry/lifecycle/process_exit.h"
#include "ombrix/logging/backtrace.h"

#include <nlohmann/json.hpp>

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

using Json = nlohmann::ordered_json;
using lifecycle::ExitProcess;

constexpr uint32_t kMaxFrame = 8 * 1024 * 1024;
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

  bool Send(const Json& message) {
    const std::string body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    if (body.size() > kMaxFrame) return false;
    std::string frame(4, '\0');
    const auto length = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
    frame += body;
    std::lock_guard lock(send_mutex_);
    return WriteAll(fd_, frame.data(), frame.size());
  }

  // The next message, or nothing when the connection ended or the frame is bad.
  std::optional<Json> Receive() {
    unsigned char header[4];
    if (!ReadExactly(fd_, reinterpret_cast<char*>(header), 4)) return std::nullopt;
    const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
    if (length > kMaxFrame) return std::nullopt;
    std::string body(length, '\0');
    if (!ReadExactly(fd_, body.data(), length)) return std::nullopt;
    Json message = Json::parse(body, nullptr, false);
    if (message.is_discarded()) return std::nullopt;
    return message;
  }

 private:
  int fd_;
  std::mutex send_mutex_;
};

std::optional<std::string> Bytes(const Json& payload) {
  if (!payload.is_object() || !payload.contains("data") || !payload["data"].is_array()) return std::nullopt;
  std::string bytes;
  for (const auto& value : payload["data"]) {
    if (!value.is_number_unsigned() || value.get<uint64_t>() > 255) return std::nullopt;
    bytes += static_cast<char>(value.get<uint64_t>());
  }
  return bytes;
}

Json ByteArray(const char* data, size_t size) {
  Json array = Json::array();
  for (size_t i = 0; i < size; ++i) array.push_back(static_cast<unsigned char>(data[i]));
  return array;
}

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

Json LaunchMessage(const std::vector<std::string>& remaining) {
  Json environment = Json::object();
  {
    std::lock_guard lock(logging::EnvironmentMutex());
    for (char** entry = environ; entry && *entry; ++entry) {
      const std::string text = *entry;
      const auto eq = text.find('=', 1);
      if (eq != std::string::npos) environment[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) ExitProcess(kExitNoPermission);
  const auto workdir = std::filesystem::current_path(ec);
  if (ec) ExitProcess(kExitNoPermission);
  Json launch;
  launch["pid"] = static_cast<uint32_t>(::getpid());
  launch["exe_name"] = exe.string();
  launch["workdir"] = workdir.string();
  launch["args"] = remaining;
  launch["environment"] = std::move(environment);
  return Json{{"Launch", std::move(launch)}};
}

}  // namespace

void RunExternalCliClient(const std::string& entry, const std::vector<std::string>& remaining) {
  const int fd = ConnectUnix(entry);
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
        if (!socket->Send(Json{{"Message", "StdinEof"}})) ExitProcess(kExitProtocolError);
        return;
      }
      if (!socket->Send(Json{{"Message", {{"Stdin", {{"data", ByteArray(buffer, static_cast<size_t>(n))}}}}}})) {
        ExitProcess(kExitProtocolError);
      }
    }
  }).detach();

  for (;;) {
    const auto message = socket->Receive();
    if (!message || !message->is_object() || message->size() != 1) ExitProcess(kExitProtocolError);
    const auto only = message->begin();
    const std::string& kind = only.key();
    const Json& payload = only.value();
    if (kind == "Stdout" || kind == "Stderr") {
      const auto bytes = Bytes(payload);
      if (!bytes) ExitProcess(kExitProtocolError);
      if (!WriteAll(kind == "Stdout" ? 1 : 2, bytes->data(), bytes->size())) ExitProcess(kExitIoError);
    } else if (kind == "ExitCode") {
      const Json& code = payload.is_object() && payload.contains("code") ? payload["code"] : payload;
      if (!code.is_number_integer()) ExitProcess(kExitProtocolError);
      const int64_t value = code.get<int64_t>();
      if (value < INT32_MIN || value > INT32_MAX) ExitProcess(kExitProtocolError);
      // Both streams are written unbuffered, so nothing is left to flush.
      ExitProcess(static_cast<int>(value & 0xFF));
    } else {
      ExitProcess(kExitProtocolError);
    }
  }
}

}  // namespace ombrix::entry
