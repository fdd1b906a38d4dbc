// The external command bridge's named pipe: owner-only instances, the first one claiming the name,
// waits for a client that a cancel event ends, reads with a time limit, and the client's open.

#include "ombrix/windows/win32/windows_headers.h"

#include <vector>

#include "ombrix/windows/platform.h"

namespace ombrix::windows::platform {

namespace {

WindowsFailure LastFailure() { return WindowsFailure::System(GetLastError()); }
std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

// A security descriptor whose only entry grants everything to the user the agent runs as,
// protected from inherited entries: no other user can open an instance.
class OwnerOnly {
 public:
  std::optional<WindowsFailure> Build() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LastFailure();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    const BOOL read = GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    const DWORD error = read ? 0 : GetLastError();
    CloseHandle(token);
    if (!read) return WindowsFailure::System(error);
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      return LastFailure();
    attributes_ = SECURITY_ATTRIBUTES{sizeof attributes_, &descriptor_, FALSE};
    return std::nullopt;
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<char> user_, acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Waits for an overlapped operation or `cancel`; the operation is cancelled on the way out when it
// has not completed. True when it completed.
std::variant<bool, WindowsFailure> Finish(HANDLE pipe, OVERLAPPED& overlapped, HANDLE cancel, DWORD timeout_ms, DWORD& count) {
  HANDLE handles[2] = {overlapped.hEvent, cancel};
  const DWORD woken = WaitForMultipleObjects(cancel != nullptr ? 2 : 1, handles, FALSE, timeout_ms);
  if (woken == WAIT_OBJECT_0) {
    if (!GetOverlappedResult(pipe, &overlapped, &count, FALSE)) return LastFailure();
    return true;
  }
  CancelIoEx(pipe, &overlapped);
  GetOverlappedResult(pipe, &overlapped, &count, TRUE);  // the operation has ended before the buffer goes
  if (woken == WAIT_FAILED) return LastFailure();
  return false;
}

// Whether some server already holds a pipe of that name. The wait for an instance that is free
// opens nothing: a served pipe answers at once, or that it timed out when no instance is free. Every
// other answer (no such pipe, a name the system refuses) is no server's: the creation that follows
// then gives its own error.
bool PipeNameTaken(const std::u16string& name) {
  if (WaitNamedPipeW(Wide(name).c_str(), 1)) return true;
  return GetLastError() == ERROR_SEM_TIMEOUT;
}

}  // namespace

std::variant<Handle, WindowsFailure> CreatePipeInstance(const std::u16string& name, bool first) {
  // The flag alone refuses a taken name on Windows only; the check keeps the refusal where the
  // system ignores the flag. The flag still closes the gap between check and creation.
  if (first && PipeNameTaken(name)) return WindowsFailure::System(ERROR_ACCESS_DENIED);
  OwnerOnly security;
  if (auto failure = security.Build()) return *failure;
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE pipe = CreateNamedPipeW(Wide(name).c_str(), open_mode,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, security.attributes());
  if (pipe == INVALID_HANDLE_VALUE) return LastFailure();
  return pipe;
}

std::variant<bool, WindowsFailure> AwaitPipeClient(Handle pipe, Handle cancel) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return LastFailure();
  std::variant<bool, WindowsFailure> outcome = true;
  if (!ConnectNamedPipe(pipe, &overlapped)) {
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      DWORD unused = 0;
      outcome = Finish(pipe, overlapped, cancel, INFINITE, unused);
    } else if (error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) {
      outcome = WindowsFailure::System(error);
    }
  }
  CloseHandle(overlapped.hEvent);
  return outcome;
}

std::variant<std::optional<std::string>, WindowsFailure> ReadPipe(Handle pipe, std::size_t size, std::uint32_t timeout_ms) {
  std::string buffer(size, '\0');
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return LastFailure();
  DWORD count = 0;
  std::variant<std::optional<std::string>, WindowsFailure> outcome;
  if (ReadFile(pipe, buffer.data(), static_cast<DWORD>(size), &count, &overlapped)) {
    buffer.resize(count);
    outcome = std::optional(buffer);
  } else if (GetLastError() == ERROR_BROKEN_PIPE) {
    outcome = std::optional(std::string());
  } else if (GetLastError() != ERROR_IO_PENDING) {
    outcome = LastFailure();
  } else {
    auto finished = Finish(pipe, overlapped, nullptr, timeout_ms, count);
    if (auto* failure = std::get_if<WindowsFailure>(&finished)) {
      outcome = Win32CodeOf(*failure->hresult) == ERROR_BROKEN_PIPE ? std::variant<std::optional<std::string>, WindowsFailure>(
                                                                          std::optional(std::string()))
                                                                    : *failure;
    } else if (std::get<bool>(finished)) {
      buffer.resize(count);
      outcome = std::optional(buffer);
    } else {
      outcome = std::optional<std::string>();  // the time ran out
    }
  }
  CloseHandle(overlapped.hEvent);
  return outcome;
}

std::variant<Handle, WindowsFailure> OpenPipeAsClient(const std::u16string& name) {
  HANDLE pipe = CreateFileW(Wide(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return LastFailure();
  return pipe;
}

}  // namespace ombrix::windows::platform
