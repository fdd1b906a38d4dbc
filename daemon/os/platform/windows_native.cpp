// advapi32 and kernel32 for the token check and the de-elevated start; built on Windows only. Every
// call keeps the thread's last error of its own system call before anything else can change it.
#include "daemon/os/platform/windows_deelevation.h"

#include <windows.h>
#include <sddl.h>

#include "applib/os/platform/windows_calls.h"
#include "daemon/os/platform/windows_handles.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::os::platform {

namespace {

using namespace app::os::windows_calls;

// What both process starts hand the system, in its own forms; the command line stays writable, as the
// calls may write into it.
struct StartArguments {
  StartArguments(const std::string& applicationName, const std::string& commandLine, const std::string& environmentBlock,
                 const std::optional<std::string>& currentDirectory, const DeElevatedLaunchApi::StartupInfo& startup)
      : application(wide(applicationName)), command(wide(commandLine)), environment(environmentBlock) {
    if (currentDirectory) directory = wide(*currentDirectory);
    info.cb = sizeof info;
    info.dwFlags = startup.flags;
    info.hStdInput = native(startup.stdInput);
    info.hStdOutput = native(startup.stdOutput);
    info.hStdError = native(startup.stdError);
  }
  const wchar_t* directoryOrNull() const { return directory ? directory->c_str() : nullptr; }

  std::wstring application;
  std::wstring command;
  std::string environment;
  std::optional<std::wstring> directory;
  STARTUPINFOW info{};
};

// The attribute list that limits what a child inherits to the given handles (the absent and repeated
// ones left out); none where the system cannot make one, and the child then inherits as before.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::initializer_list<HANDLE> handles) {
    for (HANDLE handle : handles) {
      if (handle && handle != INVALID_HANDLE_VALUE && std::find(handles_.begin(), handles_.end(), handle) == handles_.end()) {
        handles_.push_back(handle);
      }
    }
    if (handles_.empty()) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(), handles_.size() * sizeof(HANDLE),
                                   nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  ~InheritedHandles() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class Advapi32 final : public DeElevationAdvapi32 {
 public:
  Handle getCurrentProcess() override { return portable(GetCurrentProcess()); }
  bool openProcessToken(Handle process, uint32_t desiredAccess, Handle* token) override {
    HANDLE opened = nullptr;
    const bool ok = keepingLastError(OpenProcessToken(native(process), desiredAccess, &opened) != 0);
    *token = portable(opened);
    return ok;
  }
  bool getTokenInformation(Handle token, int infoClass, void* buffer, uint32_t length, uint32_t* returnLength) override {
    DWORD returned = 0;
    const bool ok = keepingLastError(
        GetTokenInformation(native(token), static_cast<TOKEN_INFORMATION_CLASS>(infoClass), buffer, length, &returned) != 0);
    *returnLength = returned;
    return ok;
  }
  std::optional<std::string> convertSidToStringSid(const void* sid) override {
    LPWSTR text = nullptr;
    if (!keepingLastError(ConvertSidToStringSidW(const_cast<PSID>(sid), &text) != 0)) return std::nullopt;
    std::string out = narrow(text);
    LocalFree(text);
    return out;
  }
  void* convertStringSidToSid(const std::string& sddl) override {
    PSID sid = nullptr;
    const std::wstring text = wide(sddl);
    if (!keepingLastError(ConvertStringSidToSidW(text.c_str(), &sid) != 0)) return nullptr;
    return sid;
  }
  bool checkTokenMembership(Handle token, const void* sid, int32_t* isMember) override {
    BOOL member = FALSE;
    const bool ok = keepingLastError(CheckTokenMembership(native(token), const_cast<PSID>(sid), &member) != 0);
    *isMember = member ? 1 : 0;
    return ok;
  }
  void localFree(void* memory) override { LocalFree(memory); }
  bool closeHandle(Handle handle) override { return keepingLastError(CloseHandle(native(handle)) != 0); }
  uint32_t lastError() override { return lastCallError; }
  bool duplicateTokenEx(Handle token, uint32_t desiredAccess, int impersonationLevel, int tokenType, Handle* result) override {
    HANDLE duplicate = nullptr;
    const bool ok = keepingLastError(DuplicateTokenEx(native(token), desiredAccess, nullptr,
                                                      static_cast<SECURITY_IMPERSONATION_LEVEL>(impersonationLevel),
                                                      static_cast<TOKEN_TYPE>(tokenType), &duplicate) != 0);
    *result = portable(duplicate);
    return ok;
  }
  bool createRestrictedToken(Handle token, uint32_t flags, const void* sidToDisable, uint32_t attributes, Handle* result) override {
    SID_AND_ATTRIBUTES disabled{const_cast<PSID>(sidToDisable), attributes};
    HANDLE restricted = nullptr;
    const bool ok = keepingLastError(
        CreateRestrictedToken(native(token), flags, 1, &disabled, 0, nullptr, 0, nullptr, &restricted) != 0);
    *result = portable(restricted);
    return ok;
  }
  uint32_t getLengthSid(const void* sid) override { return GetLengthSid(const_cast<PSID>(sid)); }
  bool setTokenInformation(Handle token, int infoClass, const void* buffer, uint32_t length) override {
    return keepingLastError(SetTokenInformation(native(token), static_cast<TOKEN_INFORMATION_CLASS>(infoClass),
                                                const_cast<void*>(buffer), length) != 0);
  }
  bool initializeAcl(void* acl, uint32_t length, uint32_t revision) override {
    return keepingLastError(InitializeAcl(static_cast<PACL>(acl), length, revision) != 0);
  }
  bool addAccessAllowedAce(void* acl, uint32_t revision, uint32_t accessMask, const void* sid) override {
    return keepingLastError(AddAccessAllowedAce(static_cast<PACL>(acl), revision, accessMask, const_cast<PSID>(sid)) != 0);
  }
  bool impersonateLoggedOnUser(Handle token) override { return keepingLastError(ImpersonateLoggedOnUser(native(token)) != 0); }
  bool revertToSelf() override { return keepingLastError(RevertToSelf() != 0); }
};

class Kernel32Launch final : public DeElevatedLaunchApi {
 public:
  Handle createFile(const std::string& path, uint32_t access, uint32_t share, uint32_t disposition, uint32_t attributes) override {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const std::wstring name = wide(path);
    return portable(keepingLastError(CreateFileW(name.c_str(), access, share, &inheritable, disposition, attributes, nullptr)));
  }
  bool createProcessWithToken(Handle token, uint32_t logonFlags, const std::string& applicationName, const std::string& commandLine,
                              uint32_t creationFlags, const std::string& environmentBlock,
                              const std::optional<std::string>& currentDirectory, const StartupInfo& startup,
                              ProcessInformation* information) override {
    StartArguments a(applicationName, commandLine, environmentBlock, currentDirectory, startup);
    PROCESS_INFORMATION created{};
    const bool ok = keepingLastError(CreateProcessWithTokenW(native(token), logonFlags, a.application.c_str(), a.command.data(),
                                                             creationFlags, a.environment.data(), a.directoryOrNull(), &a.info,
                                                             &created) != 0);
    if (ok) *information = ProcessInformation{portable(created.hProcess), portable(created.hThread), created.dwProcessId};
    return ok;
  }
  bool createProcess(const std::string& applicationName, const std::string& commandLine, uint32_t creationFlags,
                     const std::string& environmentBlock, const std::optional<std::string>& currentDirectory, const StartupInfo& startup,
                     ProcessInformation* information) override {
    StartArguments a(applicationName, commandLine, environmentBlock, currentDirectory, startup);
    // The child inherits its standard handles alone, not every inheritable handle of this process.
    InheritedHandles inherited({a.info.hStdInput, a.info.hStdOutput, a.info.hStdError});
    STARTUPINFOEXW extended{};
    extended.StartupInfo = a.info;
    extended.StartupInfo.cb = sizeof extended;
    extended.lpAttributeList = inherited.list();
    const DWORD flags = creationFlags | (inherited.list() ? EXTENDED_STARTUPINFO_PRESENT : 0);
    STARTUPINFOW* info = inherited.list() ? &extended.StartupInfo : &a.info;
    PROCESS_INFORMATION created{};
    const bool ok = keepingLastError(CreateProcessW(a.application.c_str(), a.command.data(), nullptr, nullptr, TRUE, flags,
                                                    a.environment.data(), a.directoryOrNull(), info, &created) != 0);
    if (ok) *information = ProcessInformation{portable(created.hProcess), portable(created.hThread), created.dwProcessId};
    return ok;
  }
  bool createPipe(Handle* readEnd, Handle* writeEnd) override {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE reader = nullptr;
    HANDLE writer = nullptr;
    if (!keepingLastError(CreatePipe(&reader, &writer, &inheritable, 0) != 0)) return false;
    if (!keepingLastError(SetHandleInformation(writer, HANDLE_FLAG_INHERIT, 0) != 0)) {
      const DWORD error = lastCallError;
      CloseHandle(reader);
      CloseHandle(writer);
      lastCallError = error;
      return false;
    }
    *readEnd = portable(reader);
    *writeEnd = portable(writer);
    return true;
  }
  uint32_t waitForSingleObject(Handle handle, uint32_t milliseconds) override {
    return keepingLastError(WaitForSingleObject(native(handle), milliseconds));
  }
  bool getExitCodeProcess(Handle process, uint32_t* code) override {
    DWORD exitCode = 0;
    const bool ok = keepingLastError(GetExitCodeProcess(native(process), &exitCode) != 0);
    *code = exitCode;
    return ok;
  }
};

}  // namespace

NativeWindows nativeWindows() { return NativeWindows{std::make_shared<Advapi32>(), std::make_shared<Kernel32Launch>()}; }

}  // namespace app::daemon::os::platform
