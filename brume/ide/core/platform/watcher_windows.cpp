// The directory watcher on Windows: the thread "brume-watch" waits on one I/O completion port that
// carries the directory reads (ReadDirectoryChangesW), the ends of watched processes (posted by
// RegisterWaitForSingleObject callbacks), the ends of watched sockets (posted by a thread per
// socket) and the wake-up packets of commands (key 0).
#include <winsock2.h>
#include <windows.h>

#include "brume/ide/core/watcher_loop.h"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <chrono>
#include <cstddef>
#include <cwctype>
#include <vector>

#include "brume/ide/core/platform/windows_errors.h"

namespace brume::core {

using windows_backend::io_error_from_system;

namespace {

constexpr ULONG_PTR kWakeKey = 0;
constexpr DWORD kChangeBufferSize = 65536;
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;

std::wstring widen(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
  return out;
}

std::string narrow(const wchar_t* text, size_t length) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

namespace watch_system {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The root of an absolute path is "C:\" or "\\server\share\".
size_t root_length(const std::string& path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && is_separator(path[2]))
    return 3;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    size_t server_end = path.find_first_of("\\/", 2);
    if (server_end == std::string::npos || server_end == 2) return 0;
    size_t share_end = path.find_first_of("\\/", server_end + 1);
    if (share_end == server_end + 1) return 0;
    return share_end == std::string::npos ? path.size() : share_end + 1;
  }
  return 0;
}

bool is_root(const std::string& path) { return root_length(path) == path.size(); }

std::string parent_of(const std::string& path) {
  const size_t root = root_length(path);
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos || cut < root) return path.substr(0, root);
  return path.substr(0, std::max(cut, root));
}

std::string last_name(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string join(const std::string& dir, const std::string& name) {
  return !dir.empty() && is_separator(dir.back()) ? dir + name : dir + "\\" + name;
}

std::string next_component(const std::string& above, const std::string& path) {
  size_t start = above.size();
  while (start < path.size() && is_separator(path[start])) ++start;
  const size_t end = path.find_first_of("\\/", start);
  return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Names are compared after lower-casing both.
bool same_name(const std::string& a, const std::string& b) {
  std::wstring x = widen(a), y = widen(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (std::towlower(x[i]) != std::towlower(y[i])) return false;
  return true;
}

bool same_path(const std::string& a, const std::string& b) {
  if (a == b) return true;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (is_separator(a[i]) && is_separator(b[i])) continue;
    if (a[i] != b[i]) return false;
  }
  return true;
}


namespace {

bool is_missing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY ||
         error == ERROR_INVALID_NAME;
}

IdentityRead read_failure(DWORD error) {
  if (is_missing(error)) return {};
  return {std::nullopt, io_error_from_system(error)};
}

}  // namespace

IdentityRead identity_of(const std::string& path) {
  HANDLE file = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return read_failure(GetLastError());
  Identity identity;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool have_info = GetFileInformationByHandle(file, &info);
  FILE_ID_INFO id_info{};
  if (GetFileInformationByHandleEx(file, FileIdInfo, &id_info, sizeof id_info)) {
    identity.volume = id_info.VolumeSerialNumber;
    std::copy(id_info.FileId.Identifier, id_info.FileId.Identifier + 16, identity.file);
  } else if (have_info) {
    identity.volume = info.dwVolumeSerialNumber;
    const uint64_t index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    std::copy(reinterpret_cast<const uint8_t*>(&index), reinterpret_cast<const uint8_t*>(&index) + 8, identity.file);
  }
  const DWORD error = have_info ? 0 : GetLastError();
  CloseHandle(file);
  if (!have_info) return read_failure(error);
  identity.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return {identity, std::nullopt};
}

void close_connection(int fd) { closesocket(SOCKET(fd)); }

}  // namespace watch_system

namespace {

// One directory handle with its always-pending read; the system may write into the block until
// the read's last completion arrives, so a cancelled one waits in the closing table for it.
struct DirectoryWatch {
  HANDLE directory = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped{};
  alignas(8) uint8_t buffer[kChangeBufferSize];
  uint64_t target = 0;
  bool reading = false;  // a read is pending

  ~DirectoryWatch() {
    if (directory != INVALID_HANDLE_VALUE) CloseHandle(directory);
  }
  bool start_read() {
    overlapped = OVERLAPPED{};
    reading = ReadDirectoryChangesW(directory, buffer, kChangeBufferSize, FALSE, kNotifyFilter, nullptr, &overlapped,
                                    nullptr) != FALSE;
    return reading;
  }
};

// What a process wait's callback needs: it runs on a pool thread.
struct ProcessWait {
  HANDLE port = nullptr;
  ULONG_PTR key = 0;
  HANDLE process = nullptr;
  HANDLE wait = nullptr;
};

void CALLBACK process_ended(void* context, BOOLEAN) {
  auto* wait = static_cast<ProcessWait*>(context);
  PostQueuedCompletionStatus(wait->port, 0, wait->key, nullptr);
}

// SetThreadDescription exists from Windows 10 1607 on; looked up so that older systems still run.
void name_this_thread(const wchar_t* name) {
  using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto describe =
      kernel ? reinterpret_cast<Describe>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription"))) : nullptr;
  if (describe) describe(GetCurrentThread(), name);
}

// The completion port, closed when its last user lets go: the watcher, its loop and every
// socket-end thread, which may still be posting after the loop has ended.
struct Port {
  explicit Port(HANDLE handle) : handle(handle) {}
  ~Port() { CloseHandle(handle); }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  const HANDLE handle;
};

// A socket-end watch: its thread owns the socket and is never joined; dropping the watch sets the
// stop flag, and the thread then closes the socket within one poll without posting.
struct SocketWatch {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  ~SocketWatch() { stop->store(true); }
};

// The body of "brume-watch-end": what the peer sends is read and dropped; the end of the socket, or
// a failure of it, is posted once to the port under the watch's key.
void watch_socket_end(SOCKET socket, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Port> port, ULONG_PTR key) {
  name_this_thread(L"brume-watch-end");
  char scratch[4096];
  while (!stop->load()) {
    WSAPOLLFD p{socket, POLLRDNORM, 0};
    const int ready = WSAPoll(&p, 1, 250);
    if (ready == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) continue;
      break;
    }
    if (ready == 0) continue;
    const int got = recv(socket, scratch, sizeof scratch, 0);
    if (got == 0) break;
    if (got == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK || error == WSAEINTR) continue;
      break;
    }
  }
  closesocket(socket);
  if (!stop->load()) PostQueuedCompletionStatus(port->handle, 0, key, nullptr);
}

class PortSignal final : public WakeSignal {
 public:
  explicit PortSignal(std::shared_ptr<Port> port) : port(std::move(port)) {}
  bool wake() override { return PostQueuedCompletionStatus(port->handle, 0, kWakeKey, nullptr) != FALSE; }
  const std::shared_ptr<Port> port;
};

class CompletionPortLoop final : public Watcher::Loop {
 public:
  CompletionPortLoop(Watcher::Shared& shared, std::shared_ptr<Port> port)
      : Loop(shared), port_owner_(std::move(port)), port_(port_owner_->handle) {}
  ~CompletionPortLoop() override {
    for (auto& [id, wait] : processes_) release_process(*wait);
    sockets_.clear();
    for (auto& [key, watch] : directories_) CancelIoEx(watch->directory, &watch->overlapped);
    // Every cancelled read completes before its block may go.
    drain_closing(directories_);
    drain_closing(closing_);
  }

  WatchResult add_process(int pid) override {
    const uint64_t id = next_id++;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (!process) {
      const DWORD error = GetLastError();
      if (error != ERROR_INVALID_PARAMETER) return io_error_from_system(error);
      immediate.push_back(id);  // the process is gone already
      return id;
    }
    auto wait = std::make_unique<ProcessWait>();
    wait->port = port_;
    wait->key = next_key_++;
    wait->process = process;
    if (!RegisterWaitForSingleObject(&wait->wait, process, process_ended, wait.get(), INFINITE, WT_EXECUTEONLYONCE)) {
      const DWORD error = GetLastError();
      CloseHandle(process);
      return io_error_from_system(error);
    }
    one_shot_keys_[wait->key] = id;
    processes_[id] = std::move(wait);
    return id;
  }

  WatchResult add_connection(int fd) override {
    const uint64_t id = next_id++;
    const ULONG_PTR key = next_key_++;
    auto watch = std::make_unique<SocketWatch>();
    try {
      std::thread(watch_socket_end, SOCKET(fd), watch->stop, port_owner_, key).detach();
    } catch (const std::system_error& e) {
      // The socket stays open: Watcher::watch_connection closes what the loop did not take, once.
      return io_error_from_string(IoKind::Other, std::string("cannot start the thread of a socket-end watch: ") + e.what());
    }
    one_shot_keys_[key] = id;
    sockets_[id] = std::move(watch);
    return id;
  }

 protected:
  void on_thread_start() override { name_this_thread(L"brume-watch"); }

  std::variant<uint64_t, IoError> open_watch(const std::string& dir, uint64_t id) override {
    auto watch = std::make_unique<DirectoryWatch>();
    watch->target = id;
    watch->directory = CreateFileW(widen(dir).c_str(), FILE_LIST_DIRECTORY,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (watch->directory == INVALID_HANDLE_VALUE) return io_error_from_system(GetLastError());
    const ULONG_PTR key = next_key_++;
    if (!CreateIoCompletionPort(watch->directory, port_, key, 0) || !watch->start_read())
      return io_error_from_system(GetLastError());
    directories_[key] = std::move(watch);
    return uint64_t{key};
  }

  void release_watch(uint64_t, uint64_t key) override {
    auto it = directories_.find(ULONG_PTR(key));
    if (it == directories_.end()) return;
    if (it->second->reading) {
      CancelIoEx(it->second->directory, &it->second->overlapped);
      closing_[key] = std::move(it->second);
    }
    directories_.erase(it);
  }

  void remove_other(uint64_t id) override {
    if (auto p = processes_.find(id); p != processes_.end()) {
      one_shot_keys_.erase(p->second->key);
      release_process(*p->second);
      processes_.erase(p);
    }
    if (auto s = sockets_.find(id); s != sockets_.end()) {
      std::erase_if(one_shot_keys_, [id](const auto& entry) { return entry.second == id; });
      sockets_.erase(s);
    }
  }

  std::optional<std::string> wait_for_events(std::optional<Clock::duration> wait) override {
    DWORD timeout = INFINITE;
    if (wait) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
      timeout = DWORD(std::clamp<int64_t>(ms, 0, 4294967294LL));
    }
    std::vector<Change> changes;
    bool lost = false;
    for (int packet = 0; packet < 64; ++packet) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      const BOOL got = GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, packet == 0 ? timeout : 0);
      if (!got && !overlapped) {
        const DWORD error = GetLastError();
        if (error == WAIT_TIMEOUT) break;
        return "the wait failed: " + io_error_from_system(error).text;
      }
      on_packet(key, got ? 0 : GetLastError(), bytes, changes, lost);
    }
    for (const auto& change : changes) {
      if (change.name) on_change(change.target, *change.name);
      else on_watch_ended(change.target);
    }
    if (lost) on_lost_events();
    return std::nullopt;
  }

 private:
  struct Change {
    uint64_t target;
    std::optional<std::string> name;  // none: the watch ended
  };

  void drain_closing(std::map<ULONG_PTR, std::unique_ptr<DirectoryWatch>>& watches) {
    for (auto& [key, watch] : watches) {
      DWORD bytes = 0;
      if (watch->reading) GetOverlappedResult(watch->directory, &watch->overlapped, &bytes, TRUE);
    }
    watches.clear();
  }

  static void release_process(ProcessWait& wait) {
    UnregisterWaitEx(wait.wait, INVALID_HANDLE_VALUE);  // returns once a running callback is done
    CloseHandle(wait.process);
  }

  // One completion of a directory read: its changes, lost events, or the end of the watch.
  void on_directory_completion(ULONG_PTR key, DWORD status, DWORD bytes, std::vector<Change>& changes, bool& lost) {
    DirectoryWatch& watch = *directories_.at(key);
    watch.reading = false;
    if (status == 0 && bytes > 0) {
      bytes = std::min(bytes, kChangeBufferSize);
      // A record is its fixed part and then its name: a one-letter name ends before sizeof the struct.
      // Both are copied out: nothing but the system's word holds a record's offset to alignment.
      constexpr DWORD kFixed = offsetof(FILE_NOTIFY_INFORMATION, FileName);
      for (DWORD at = 0; at + kFixed <= bytes;) {
        FILE_NOTIFY_INFORMATION record;
        std::memcpy(&record, watch.buffer + at, kFixed);
        const DWORD name_end = at + kFixed + record.FileNameLength;
        if (name_end > bytes) break;
        std::wstring name(record.FileNameLength / sizeof(wchar_t), L'\0');
        std::memcpy(name.data(), watch.buffer + at + kFixed, name.size() * sizeof(wchar_t));
        changes.push_back({watch.target, narrow(name.data(), name.size())});
        if (record.NextEntryOffset == 0) break;
        at += record.NextEntryOffset;
      }
    } else if (status == 0 || status == ERROR_NOTIFY_ENUM_DIR) {
      lost = true;
    } else {
      changes.push_back({watch.target, std::nullopt});
      return;
    }
    if (!watch.start_read()) changes.push_back({watch.target, std::nullopt});
  }

  // Sorts one packet by its key.
  void on_packet(ULONG_PTR key, DWORD status, DWORD bytes, std::vector<Change>& changes, bool& lost) {
    if (key == kWakeKey) return;
    if (auto it = closing_.find(key); it != closing_.end()) {
      closing_.erase(it);
      return;
    }
    if (directories_.count(key)) return on_directory_completion(key, status, bytes, changes, lost);
    auto one_shot = one_shot_keys_.find(key);
    if (one_shot == one_shot_keys_.end()) return;
    const uint64_t id = one_shot->second;
    one_shot_keys_.erase(one_shot);
    immediate.push_back(id);
    if (auto p = processes_.find(id); p != processes_.end()) {
      release_process(*p->second);
      processes_.erase(p);
    }
    if (auto s = sockets_.find(id); s != sockets_.end()) {
      sockets_.erase(s);
    }
  }

  const std::shared_ptr<Port> port_owner_;
  const HANDLE port_;
  ULONG_PTR next_key_ = 1;
  std::map<ULONG_PTR, std::unique_ptr<DirectoryWatch>> directories_;
  std::map<ULONG_PTR, std::unique_ptr<DirectoryWatch>> closing_;
  std::map<ULONG_PTR, uint64_t> one_shot_keys_;  // process and socket watch keys -> watch id
  std::map<uint64_t, std::unique_ptr<ProcessWait>> processes_;
  std::map<uint64_t, std::unique_ptr<SocketWatch>> sockets_;
};

}  // namespace

std::variant<std::unique_ptr<Watcher>, IoError> Watcher::start() {
  std::unique_ptr<Watcher> w(new Watcher());
  HANDLE handle = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!handle) return io_error_from_system(GetLastError());
  auto port = std::make_shared<Port>(handle);
  w->shared_->signal = std::make_unique<PortSignal>(port);
  w->launch(std::make_shared<CompletionPortLoop>(*w->shared_, port));
  return w;
}

}  // namespace brume::core
