// The Windows back end of the owner-only directories: a protected one-entry access list for the
// user of the process token, given at creation. Compiled against the Windows headers only.
#include <windows.h>

#include <aclapi.h>

#include "brume/ide/core/platform/private_files_windows.h"

#include <string>
#include <vector>

namespace brume::core::windows_backend {

namespace {

struct CurrentUser {
  std::vector<BYTE> buffer;
  PSID sid() { return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid; }
};

bool current_user(CurrentUser& out) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  out.buffer.resize(size);
  const BOOL ok = GetTokenInformation(token, TokenUser, out.buffer.data(), size, &size);
  CloseHandle(token);
  return ok != FALSE;
}

}  // namespace

// Creates `path` with a protected access list whose only entry grants the current user `mask`.
// Gives 0 or the system's error code.
DWORD create_owner_only_directory(const std::wstring& path, DWORD mask) {
  CurrentUser user;
  if (!current_user(user)) return GetLastError();
  const DWORD sid_length = GetLengthSid(user.sid());
  std::vector<BYTE> acl_bytes((sid_length + 16 + 7) / 8 * 8);
  PACL acl = reinterpret_cast<PACL>(acl_bytes.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION)) return GetLastError();
  if (!AddAccessAllowedAce(acl, ACL_REVISION, mask, user.sid())) return GetLastError();
  SECURITY_DESCRIPTOR descriptor;
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) return GetLastError();
  if (!SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) return GetLastError();
  if (!SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return GetLastError();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  if (!CreateDirectoryW(path.c_str(), &attributes)) return GetLastError();
  return 0;
}

// Compares the owner of `path` with the current user; gives 0, ERROR_ACCESS_DENIED or the error.
DWORD check_owned_by_current_user(const std::wstring& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                             nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return status;
  CurrentUser user;
  DWORD result = ERROR_ACCESS_DENIED;
  if (current_user(user) && EqualSid(owner, user.sid())) result = 0;
  LocalFree(descriptor);
  return result;
}

}  // namespace brume::core::windows_backend
