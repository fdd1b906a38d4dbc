// Windows: Unix-domain stream sockets through Winsock, the peer's process and user, and the
// process checks of a stop. Compiled against the Windows headers only.

#include "brume/session/platform/windows/session_sockets.h"

#include <afunix.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "brume/session/platform/windows_text.h"
#include "brume/session/session_frames.h"

namespace brume::session::windows {
namespace {

static_assert(sizeof(SOCKADDR_UN) == sizeof(winsock::UnixAddress::bytes), "the address layout is Winsock's");
static_assert(winsock::kGetPeerPid == SIO_AF_UNIX_GETPEERPID, "the peer pid control code is Winsock's");

std::once_flag g_startup_once;
int g_startup_result = 0;

IoError wsa_error() { return last_error(uint32_t(WSAGetLastError())); }

IoResult<WinSocket> new_socket() {
  if (auto started = winsock_startup(); !started) return started.error();
  SOCKET handle = WSASocketW(AF_UNIX, SOCK_STREAM, 0, nullptr, 0, winsock::kNoInheritOverlapped);
  if (handle == INVALID_SOCKET) return wsa_error();
  return WinSocket(handle);
}

IoStatus set_timeout(SOCKET socket, int option, std::optional<std::chrono::nanoseconds> timeout) {
  DWORD ms = winsock::socket_timeout_ms(timeout);
  if (setsockopt(socket, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) != 0) return wsa_error();
  return Done{};
}

std::wstring wide_path(const std::string& path) {
  auto wide = windows_text::widen(path);
  return std::wstring(wide.begin(), wide.end());
}

std::vector<unsigned char> token_user_of(HANDLE process) {
  std::vector<unsigned char> user;
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size > 0) {
    user.resize(size);
    if (!GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  }
  CloseHandle(token);
  return user;
}

PSID sid_of(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

}  // namespace

IoError last_error(uint32_t code) {
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string system_text;
  if (length > 0 && text) system_text = windows_text::display(windows_text::Wide(text, text + length));
  if (text) LocalFree(text);
  return winsock::windows_error(code, system_text);
}

WinSocket& WinSocket::operator=(WinSocket&& other) noexcept {
  if (this != &other) {
    if (handle_ != INVALID_SOCKET) closesocket(handle_);
    handle_ = other.release();
  }
  return *this;
}

WinSocket::~WinSocket() {
  if (handle_ != INVALID_SOCKET) closesocket(handle_);
}

IoStatus winsock_startup() {
  std::call_once(g_startup_once, [] {
    WSADATA data{};
    g_startup_result = WSAStartup(0x0202, &data);
  });
  if (g_startup_result != 0) return last_error(uint32_t(g_startup_result));
  return Done{};
}

IoResult<WinSocket> listen_unix_socket(const std::string& path) {
  auto address = winsock::unix_socket_address(path);
  if (!address) return address.error();
  auto socket = new_socket();
  if (!socket) return socket;
  if (bind(socket->handle(), reinterpret_cast<const sockaddr*>(address->bytes.data()), address->length) != 0)
    return wsa_error();
  if (listen(socket->handle(), winsock::kListenBacklog) != 0) return wsa_error();
  return socket;
}

IoResult<WinSocket> accept_connection(SOCKET listener) {
  SOCKET handle = accept(listener, nullptr, nullptr);
  if (handle == INVALID_SOCKET) return wsa_error();
  return WinSocket(handle);
}

IoResult<winsock::PollAnswer> poll_listener(SOCKET listener, std::chrono::nanoseconds timeout) {
  WSAPOLLFD entry{};
  entry.fd = listener;
  entry.events = POLLRDNORM;
  int result = WSAPoll(&entry, 1, winsock::poll_timeout_ms(timeout));
  if (result == SOCKET_ERROR) return wsa_error();
  return winsock::poll_answer(result, uint16_t(entry.revents));
}

IoStatus set_read_timeout(SOCKET socket, std::optional<std::chrono::nanoseconds> timeout) {
  return set_timeout(socket, SO_RCVTIMEO, timeout);
}

IoStatus set_write_timeout(SOCKET socket, std::optional<std::chrono::nanoseconds> timeout) {
  return set_timeout(socket, SO_SNDTIMEO, timeout);
}

IoResult<size_t> socket_recv(SOCKET socket, void* buffer, size_t size) {
  int n = recv(socket, static_cast<char*>(buffer), int(std::min(size, winsock::kMaxTransfer)), 0);
  if (n == SOCKET_ERROR) return wsa_error();
  return size_t(n);
}

IoResult<size_t> socket_send(SOCKET socket, const void* buffer, size_t size) {
  int n = send(socket, static_cast<const char*>(buffer), int(std::min(size, winsock::kMaxTransfer)), 0);
  if (n == SOCKET_ERROR) return wsa_error();
  return size_t(n);
}

IoStatus send_all(SOCKET socket, const void* buffer, size_t size) {
  auto* p = static_cast<const uint8_t*>(buffer);
  while (size > 0) {
    auto n = socket_send(socket, p, size);
    if (!n) return n.error();
    if (n.value() == 0) return IoError{IoKind::WriteZero, "failed to write whole buffer"};
    p += n.value();
    size -= n.value();
  }
  return Done{};
}

void socket_shutdown(SOCKET socket) { shutdown(socket, SD_BOTH); }

IoResult<int32_t> socket_peer_pid(SOCKET socket) {
  ULONG pid = 0;
  DWORD returned = 0;
  if (WSAIoctl(socket, winsock::kGetPeerPid, nullptr, 0, &pid, sizeof pid, &returned, nullptr, nullptr) != 0)
    return wsa_error();
  return winsock::peer_pid_value(uint32_t(pid));
}

IoResult<bool> peer_is_same_user(SOCKET socket) {
  auto pid = socket_peer_pid(socket);
  if (!pid) return pid.error();
  HANDLE peer = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid.value()));
  // A process this user may not even query is not this user's.
  if (!peer) return GetLastError() == ERROR_ACCESS_DENIED ? IoResult<bool>(false) : IoResult<bool>(last_error(GetLastError()));
  auto peer_user = token_user_of(peer);
  CloseHandle(peer);
  auto own_user = token_user_of(GetCurrentProcess());
  if (own_user.empty()) return last_error(GetLastError());
  if (peer_user.empty()) return false;
  return bool(EqualSid(sid_of(peer_user), sid_of(own_user)));
}

IoStatus set_blocking(SOCKET socket, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  if (ioctlsocket(socket, FIONBIO, &non_blocking) != 0) return wsa_error();
  return Done{};
}

IoResult<bool> connect_within(SOCKET socket, const sockaddr* address, int length, std::chrono::milliseconds limit) {
  if (auto set = set_blocking(socket, false); !set) return set.error();
  if (connect(socket, address, length) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return wsa_error();
    WSAPOLLFD entry{};
    entry.fd = socket;
    entry.events = POLLWRNORM;
    int ready = WSAPoll(&entry, 1, int(std::clamp<int64_t>(limit.count(), 0, 0x7FFFFFFF)));
    if (ready == SOCKET_ERROR) return wsa_error();
    if (ready == 0) return false;
    int error = 0;
    int size = sizeof error;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) return wsa_error();
    if (error != 0) return last_error(uint32_t(error));
    if (!(entry.revents & POLLWRNORM)) return last_error(WSAECONNREFUSED);
  }
  if (auto set = set_blocking(socket, true); !set) return set.error();
  return true;
}

IoResult<WinSocket> connect_with_deadline(const std::string& path, Deadline deadline) {
  auto address = winsock::unix_socket_address(path);
  if (!address) return address.error();
  auto socket = new_socket();
  if (!socket) return socket;
  // Rounded up, so that a deadline less than a millisecond away still gives the connect its chance.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto connected = connect_within(socket->handle(), reinterpret_cast<const sockaddr*>(address->bytes.data()),
                                  address->length, std::max(left, std::chrono::milliseconds(0)));
  if (!connected) return connected.error();
  if (!connected.value() || std::chrono::steady_clock::now() > deadline) return IoError{IoKind::TimedOut, "the connect to " + path + " did not end before the deadline"};
  return socket;
}

Result<Info, std::string> query_session_info(SOCKET socket) {
  return query_info_from([socket](uint8_t* buffer, size_t size) { return socket_recv(socket, buffer, size); },
                         [socket](std::optional<std::chrono::nanoseconds> limit) { return set_read_timeout(socket, limit); });
}

IoStatus remove_file(const std::string& path) {
  if (DeleteFileW(wide_path(path).c_str())) return Done{};
  DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND) return Done{};
  return last_error(error);
}

bool process_is_alive(int32_t pid) {
  if (pid < 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return alive;
}

IoStatus terminate_process(int32_t pid) {
  if (pid < 0) return IoError{IoKind::InvalidInput, "the process id " + std::to_string(pid) + " is negative"};
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
  if (!process) {
    DWORD error = GetLastError();
    if (error == ERROR_INVALID_PARAMETER) return Done{};
    return last_error(error);
  }
  IoStatus status = Done{};
  if (!TerminateProcess(process, 1)) {
    IoError error = last_error(GetLastError());
    if (process_is_alive(pid)) status = error;
  }
  CloseHandle(process);
  return status;
}

void wait_process_exit(int32_t pid, Deadline deadline) {
  if (pid < 0) return;
  while (process_is_alive(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (handle_) CloseHandle(handle_);
    handle_ = other.handle_;
    pid_ = other.pid_;
    other.handle_ = nullptr;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (handle_) CloseHandle(handle_);
}

std::optional<ProcessHandle> ProcessHandle::open(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, DWORD(pid));
  if (process) return ProcessHandle(process, pid);
  if (GetLastError() == ERROR_ACCESS_DENIED) return ProcessHandle(nullptr, pid);
  return std::nullopt;
}

std::optional<ProcessHandle> ProcessHandle::open_live(int32_t pid) {
  auto pin = open(pid);
  if (pin && !pin->refused() && !pin->alive()) return std::nullopt;
  return pin;
}

std::optional<ProcessHandle> ProcessHandle::open_created_by(int32_t pid, uint64_t created_at_ms) {
  auto pin = open(pid);
  if (!pin || pin->refused()) return pin;
  FILETIME creation{}, exit{}, kernel{}, user{};
  uint64_t ticks = 0;
  bool known = GetProcessTimes(pin->handle_, &creation, &exit, &kernel, &user);
  if (known) ticks = (uint64_t(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
  if (!known || !winsock::created_no_later(ticks, created_at_ms)) return std::nullopt;
  return pin;
}

bool ProcessHandle::alive() const {
  if (!handle_) return process_is_alive(pid_);
  return WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT;
}

IoStatus ProcessHandle::terminate() const {
  if (!handle_) return terminate_process(pid_);
  if (TerminateProcess(handle_, 1)) return Done{};
  IoError error = last_error(GetLastError());
  if (!alive()) return Done{};
  return error;
}

void ProcessHandle::wait_exit(Deadline deadline) const {
  if (!handle_) return wait_process_exit(pid_, deadline);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left > 0) WaitForSingleObject(handle_, DWORD(std::min<int64_t>(left, 0x7FFFFFFF)));
}

}  // namespace brume::session::windows
