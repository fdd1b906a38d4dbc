#pragma once
// What the Windows tests share: text conversions, the system's programs and a child process that
// lives until the test lets it go.
#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include "kernel/base/tests/windows_program_runs.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace brume::core::windows_tests {

inline std::string utf8(const std::wstring& text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

inline std::wstring widen(const std::string& text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
  return out;
}

inline std::wstring system_program(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return std::wstring(folder, length) + L"\\" + name;
}

// A child of this process that waits until its standard input closes.
class WaitingChild {
 public:
  explicit WaitingChild(const std::wstring& program, std::wstring arguments = L"") {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr;
    EXPECT_TRUE(CreatePipe(&read, &write_, &inherit, 0));
    SetHandleInformation(write_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = read;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line = L"\"" + program + L"\" " + arguments;
    EXPECT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &info_));
    CloseHandle(read);
  }
  ~WaitingChild() {
    release();
    if (info_.hProcess) {
      if (WaitForSingleObject(info_.hProcess, 30000) != WAIT_OBJECT_0) TerminateProcess(info_.hProcess, 1);
      CloseHandle(info_.hProcess);
      CloseHandle(info_.hThread);
    }
  }
  WaitingChild(const WaitingChild&) = delete;
  WaitingChild& operator=(const WaitingChild&) = delete;

  uint32_t pid() const { return info_.dwProcessId; }
  HANDLE process() const { return info_.hProcess; }
  // Closes the child's input: it reads the end and leaves.
  void release() {
    if (write_) CloseHandle(write_);
    write_ = nullptr;
  }

 private:
  HANDLE write_ = nullptr;
  PROCESS_INFORMATION info_{};
};

// Writes a whole file, replacing what was there.
inline void put_file(const std::string& path, const std::string& bytes) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr));
  CloseHandle(file);
}

inline std::string file_bytes(const std::string& path) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<missing>";
  return quill::testing::ReadToEnd(file);
}

// What the access list of a path holds, as the owner-only rules see it.
struct AccessList {
  bool read = false;  // the query succeeded
  bool is_protected = false;
  DWORD entries = 0;
  BYTE first_type = 0xFF;
  BYTE first_flags = 0xFF;
  DWORD first_mask = 0;
  bool first_is_current_user = false;
};

inline std::vector<BYTE> current_user_sid() {
  HANDLE token = nullptr;
  std::vector<BYTE> sid;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<uint64_t> buffer((size + 7) / 8);
  if (GetTokenInformation(token, TokenUser, buffer.data(), DWORD(buffer.size() * 8), &size)) {
    PSID raw = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    sid.assign(static_cast<BYTE*>(raw), static_cast<BYTE*>(raw) + GetLengthSid(raw));
  }
  CloseHandle(token);
  return sid;
}

inline AccessList read_access_list(const std::wstring& path) {
  AccessList out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return out;
  }
  out.read = true;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  if (dacl) {
    out.entries = dacl->AceCount;
    void* ace = nullptr;
    if (dacl->AceCount > 0 && GetAce(dacl, 0, &ace)) {
      auto* header = static_cast<ACE_HEADER*>(ace);
      out.first_type = header->AceType;
      out.first_flags = header->AceFlags;
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        out.first_mask = allowed->Mask;
        PSID sid = &allowed->SidStart;
        const auto me = current_user_sid();
        out.first_is_current_user = GetLengthSid(sid) == me.size() && std::equal(me.begin(), me.end(), static_cast<BYTE*>(sid));
      }
    }
  }
  LocalFree(descriptor);
  return out;
}

// Whether a protected one-entry access list set on a directory reads back as written; Wine keeps
// only what maps onto Unix modes. Probed once, with the system's calls alone.
inline bool system_keeps_dacls() {
  static const bool kept = [] {
    wchar_t base[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, base);
    const std::wstring probe = std::wstring(base, length) + L"brume-dacl-probe-" + std::to_wstring(GetCurrentProcessId());
    if (!CreateDirectoryW(probe.c_str(), nullptr)) return false;
    std::vector<BYTE> sid = current_user_sid();
    std::vector<uint64_t> acl_words((sid.size() + 16 + 7) / 8);
    auto* acl = reinterpret_cast<PACL>(acl_words.data());
    bool ok = InitializeAcl(acl, DWORD(acl_words.size() * 8), ACL_REVISION) &&
              AddAccessAllowedAce(acl, ACL_REVISION, 0x1301FF, sid.data()) &&
              SetNamedSecurityInfoW(const_cast<wchar_t*>(probe.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                                    nullptr) == ERROR_SUCCESS;
    const AccessList list = read_access_list(probe);
    ok = ok && list.is_protected && list.entries == 1 && list.first_mask == 0x1301FF;
    RemoveDirectoryW(probe.c_str());
    return ok;
  }();
  return kept;
}

inline const char* kDaclsNotKept = "this system does not keep access lists as written (Wine maps them onto Unix modes); "
                                   "everything but the access list was checked";

// Expects the protected access list with the one entry that grants the current user `mask`, where
// the system keeps access lists (see system_keeps_dacls).
inline void expect_owner_only(const std::wstring& path, DWORD mask) {
  const AccessList list = read_access_list(path);
  ASSERT_TRUE(list.read) << utf8(path);
  if (!system_keeps_dacls()) return;
  EXPECT_TRUE(list.is_protected) << "inherits nothing from its parent: " << utf8(path);
  EXPECT_EQ(list.entries, 1u) << utf8(path);
  EXPECT_EQ(list.first_type, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(list.first_flags, 0) << "no inheritance flags";
  EXPECT_EQ(list.first_mask, mask);
  EXPECT_TRUE(list.first_is_current_user);
}

// A fresh directory under the system's temporary directory, removed with what it holds.
class TempDirectory {
 public:
  explicit TempDirectory(const std::wstring& stem) {
    wchar_t base[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, base);
    static int counter = 0;
    path_ = std::wstring(base, length) + stem + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    EXPECT_TRUE(CreateDirectoryW(path_.c_str(), nullptr)) << utf8(path_);
  }
  ~TempDirectory() { remove_tree(path_); }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::wstring& wide() const { return path_; }
  std::string path() const { return utf8(path_); }
  std::string join(const std::string& name) const { return path() + "\\" + name; }

  // The names directly inside `dir`.
  static std::vector<std::wstring> names(const std::wstring& dir) {
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return out;
    do {
      const std::wstring name = found.cFileName;
      if (name != L"." && name != L"..") out.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return out;
  }

 private:
  static void remove_tree(const std::wstring& dir) {
    for (const auto& name : names(dir)) {
      const std::wstring child = dir + L"\\" + name;
      const DWORD attributes = GetFileAttributesW(child.c_str());
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) remove_tree(child);
      else DeleteFileW(child.c_str());
    }
    RemoveDirectoryW(dir.c_str());
  }
  std::wstring path_;
};

}  // namespace brume::core::windows_tests
