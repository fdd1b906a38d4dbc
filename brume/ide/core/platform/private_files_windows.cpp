// The Windows back end of the owner-only directories and files: a protected one-entry access list
// for the user of the process token, given at creation or set on an existing path; the atomic write
// through an owner-only temporary sibling; random ids from the system's generator. Compiled against
// the Windows headers only.
#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>

#include "brume/ide/core/platform/private_files_windows.h"

#include <algorithm>
#include <string>
#include <vector>

#include "brume/ide/core/private_files.h"
#include "brume/ide/core/private_files_common.h"
#include "brume/ide/core/platform/windows_errors.h"
#include "brume/ide/core/platform/windows_rules.h"
#include "brume/ide/core/platform/windows_text.h"

namespace brume::core::windows_backend {

namespace {

// A SID of the process token (its user, or its default owner), copied out before the token closes.
std::vector<BYTE> token_sid(TOKEN_INFORMATION_CLASS which, DWORD& error) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    error = GetLastError();
    return {};
  }
  DWORD size = 0;
  GetTokenInformation(token, which, nullptr, 0, &size);
  std::vector<uint64_t> buffer((size + 7) / 8, 0);
  std::vector<BYTE> sid;
  if (!GetTokenInformation(token, which, buffer.data(), DWORD(buffer.size() * 8), &size)) {
    error = GetLastError();
  } else {
    PSID raw = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    const auto* bytes = static_cast<const BYTE*>(raw);
    sid.assign(bytes, bytes + GetLengthSid(raw));
    error = 0;
  }
  CloseHandle(token);
  return sid;
}

bool same_sid(PSID owner, const std::vector<BYTE>& sid) {
  return !sid.empty() && GetLengthSid(owner) == sid.size() &&
         std::equal(sid.begin(), sid.end(), static_cast<const BYTE*>(owner));
}

}  // namespace

DWORD OwnerOnlySecurity::build(DWORD mask, bool with_descriptor) {
  DWORD error = 0;
  sid_ = token_sid(TokenUser, error);
  if (error) return error;
  const uint16_t size = windows::owner_acl_size(sid_.size());
  acl_words_.assign(size / 8, 0);
  if (!InitializeAcl(acl(), size, ACL_REVISION)) return GetLastError();
  if (!AddAccessAllowedAce(acl(), ACL_REVISION, mask, sid_.data())) return GetLastError();
  if (!with_descriptor) return 0;
  if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)) return GetLastError();
  if (!SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE)) return GetLastError();
  if (!SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return GetLastError();
  attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
  return 0;
}

DWORD create_owner_only_directory(const std::wstring& path, DWORD mask) {
  OwnerOnlySecurity owner_only;
  if (DWORD error = owner_only.build(mask, true)) return error;
  if (!CreateDirectoryW(path.c_str(), owner_only.attributes())) return GetLastError();
  return 0;
}

DWORD owner_is_token_user(PSID owner, bool& mine) {
  DWORD error = 0;
  const auto user = token_sid(TokenUser, error);
  if (error) return error;
  const auto default_owner = token_sid(TokenOwner, error);
  if (error) return error;
  mine = owner && IsValidSid(owner) && (same_sid(owner, user) || same_sid(owner, default_owner));
  return 0;
}

// Reads the owner of `path`: the query's status, and whether the owner is the current user or the
// token's default owner (an elevated administrator creates files owned by the Administrators group).
DWORD owner_is_current_user(const std::wstring& path, bool& mine) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                             nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return status;
  const DWORD error = owner_is_token_user(owner, mine);
  LocalFree(descriptor);
  return error;
}

DWORD check_owned_by_current_user(const std::wstring& path) {
  bool mine = false;
  if (DWORD status = owner_is_current_user(path, mine)) return status;
  return mine ? 0 : ERROR_ACCESS_DENIED;
}

DWORD set_owner_only_dacl(const std::wstring& path, DWORD mask) {
  OwnerOnlySecurity owner_only;
  if (DWORD error = owner_only.build(mask, false)) return error;
  return SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               owner_only.acl(), nullptr);
}

using ProcessPrngCall = BOOL(WINAPI*)(PBYTE, SIZE_T);

// ProcessPrng where bcryptprimitives has it; the system-preferred generator of bcrypt elsewhere.
std::optional<std::string> random_bytes(unsigned char* out, size_t size) {
  static const ProcessPrngCall process_prng = [] {
    HMODULE module = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? reinterpret_cast<ProcessPrngCall>(reinterpret_cast<void*>(GetProcAddress(module, "ProcessPrng")))
                  : nullptr;
  }();
  if (process_prng) {
    if (process_prng(out, size)) return std::nullopt;
    return "ProcessPrng failed";
  }
  const NTSTATUS status = BCryptGenRandom(nullptr, out, ULONG(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status >= 0) return std::nullopt;
  return "BCryptGenRandom failed with status " + std::to_string(static_cast<unsigned long>(status));
}

}  // namespace brume::core::windows_backend

namespace brume::core {

using windows_backend::io_error_from_system;
using windows_backend::widen;

namespace {

IoError system_error(DWORD code) { return io_error_from_system(code); }

}  // namespace

IoResult create_private_directory(const std::string& path) {
  if (DWORD error = windows_backend::create_owner_only_directory(widen(path), windows::kOwnerDirectoryAccess))
    return system_error(error);
  return std::nullopt;
}

IoResult check_owned_by_current_user(const std::string& path) {
  bool mine = false;
  if (DWORD status = windows_backend::owner_is_current_user(widen(path), mine)) return system_error(status);
  if (!mine) return io_error_from_string(IoKind::PermissionDenied, path + " belongs to another user");
  return std::nullopt;
}

IoResult restrict_to_owner(const std::string& path) {
  if (DWORD error = windows_backend::set_owner_only_dacl(widen(path), windows::kOwnerDirectoryAccess))
    return io_error_context(system_error(error), "cannot restrict", path);
  return std::nullopt;
}

IoResult restrict_file_to_owner(const std::string& path) {
  if (DWORD error = windows_backend::set_owner_only_dacl(widen(path), windows::kOwnerFileAccess)) return system_error(error);
  return std::nullopt;
}

IoResult secure_existing_directory(const std::string& path) {
  // The path itself, never what a link or junction at it points to.
  HANDLE file = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return io_error_context(system_error(GetLastError()), "cannot read", path);
  FILE_ATTRIBUTE_TAG_INFO tag{};
  const bool read = GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag);
  const DWORD error = read ? 0 : GetLastError();
  CloseHandle(file);
  if (!read) return io_error_context(system_error(error), "cannot read", path);
  const bool surrogate = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag.ReparseTag & 0x20000000);
  if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || surrogate) {
    return io_error_from_string(IoKind::InvalidInput, path + " is not a directory");
  }
  if (auto e = check_owned_by_current_user(path)) return e;
  return restrict_to_owner(path);
}

std::optional<std::pair<std::string, std::string>> split_parent(const std::string& path) {
  return windows::split_parent(path);
}


std::optional<std::string> system_random_bytes(unsigned char* out, size_t size) {
  return windows_backend::random_bytes(out, size);
}

IoResult write_file_atomically(const std::string& path, std::string_view bytes) {
  auto sibling = temp_sibling(path);
  if (const auto* error = std::get_if<IoError>(&sibling)) return *error;
  const auto& [parent, name] = std::get<TempSibling>(sibling);
  const std::string separator = parent.empty() || parent.back() == '\\' || parent.back() == '/' ? "" : "\\";
  const std::wstring temp = widen(parent + separator + name);
  auto fail = [&](DWORD error) -> IoResult {
    DeleteFileW(temp.c_str());
    return io_error_context(system_error(error), "cannot write", path);
  };
  HANDLE file = INVALID_HANDLE_VALUE;
  {
    windows_backend::OwnerOnlySecurity owner_only;
    if (DWORD error = owner_only.build(windows::kOwnerFileAccess, true)) return fail(error);
    file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, owner_only.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return fail(GetLastError());
  size_t written = 0;
  while (written < bytes.size()) {
    const DWORD chunk = DWORD(std::min<size_t>(bytes.size() - written, 1u << 30));
    DWORD done = 0;
    if (!WriteFile(file, bytes.data() + written, chunk, &done, nullptr)) {
      const DWORD error = GetLastError();
      CloseHandle(file);
      return fail(error);
    }
    written += done;
  }
  if (!CloseHandle(file)) return fail(GetLastError());
  if (!MoveFileExW(temp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING)) return fail(GetLastError());
  return std::nullopt;
}

}  // namespace brume::core
