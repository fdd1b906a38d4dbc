// The Windows back end of a peer's identity over OpenProcess, the process token, GetProcessTimes,
// QueryFullProcessImageNameW and a Toolhelp snapshot per generation of ancestry.
#include "brume/ide/core/platform/process_windows.h"

#include <tlhelp32.h>

#include <set>

namespace brume::core::windows_backend {
namespace {

constexpr uint64_t kUnixEpochFiletime = 116444736000000000ULL;
constexpr int kMaxGenerations = 64;

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

HANDLE open_for_query(uint64_t pid) {
  if (pid > UINT32_MAX) return nullptr;
  return OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
}

std::string utf8_for_display(const wchar_t* text, int length) {
  if (length == 0) return {};
  // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD.
  int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(size_t(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
  return out;
}

// The parent pid of `pid` in a fresh snapshot; none when the snapshot fails or does not list it.
std::optional<uint32_t> parent_of(uint32_t pid) {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) return uint32_t(entry.th32ParentProcessID);
  }
  return std::nullopt;
}

}  // namespace

SidResult token_user_sid(HANDLE process) {
  SidResult result;
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) {
    result.error = GetLastError();
    return result;
  }
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<uint64_t> buffer((size + 7) / 8, 0);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), DWORD(buffer.size() * 8), &size)) {
    result.error = GetLastError();
    return result;
  }
  auto* sid = static_cast<const uint8_t*>(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  result.sid.assign(sid, sid + GetLengthSid(const_cast<uint8_t*>(sid)));
  return result;
}

bool runs_as_current_user(uint32_t pid) {
  Handle process(open_for_query(pid));
  if (!process.valid()) return false;
  auto peer = token_user_sid(process.get());
  if (peer.error != 0) return false;
  auto own = token_user_sid(GetCurrentProcess());
  return own.error == 0 && own.sid == peer.sid;
}

std::optional<ProcessStartTime> read_process_start_time(uint64_t pid) {
  Handle process(open_for_query(pid));
  if (!process.valid()) return std::nullopt;
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!GetProcessTimes(process.get(), &creation, &exit, &kernel, &user)) return std::nullopt;
  const uint64_t created = (uint64_t(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
  if (created < kUnixEpochFiletime) return std::nullopt;
  const uint64_t ms = (created - kUnixEpochFiletime) / 10000;
  return ProcessStartTime{ms, int64_t(kUnixEpochFiletime + ms * 10000)};
}

std::optional<std::string> read_process_image_path(uint64_t pid) {
  Handle process(open_for_query(pid));
  if (!process.valid()) return std::nullopt;
  std::vector<wchar_t> buffer(32768);
  DWORD length = DWORD(buffer.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &length)) return std::nullopt;
  return utf8_for_display(buffer.data(), int(length));
}

bool descends_from(uint32_t pid, uint32_t ancestor) {
  if (pid == ancestor) return false;
  std::set<uint32_t> visited;
  uint32_t child = pid;
  for (int generation = 0; generation < kMaxGenerations; ++generation) {
    if (!visited.insert(child).second) return false;
    auto parent = parent_of(child);
    if (!parent || *parent == 0) return false;
    // A parent pid reused by a process that started after the child is no parent.
    auto parent_start = read_process_start_time(*parent);
    auto child_start = read_process_start_time(child);
    if (parent_start && child_start && parent_start->filetime > child_start->filetime) return false;
    if (*parent == ancestor) return true;
    child = *parent;
  }
  return false;
}

}  // namespace brume::core::windows_backend
