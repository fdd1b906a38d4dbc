#include "daemon/core/shared/platform/account.h"
#include "daemon/core/shared/platform/account_access.h"
#include "daemon/core/shared/platform/process_user_windows.h"

#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <userenv.h>

#include <memory>
#include <system_error>
#include <vector>

namespace app::daemon::shared {

namespace fs = std::filesystem;
using quill::util::IllegalStateException;

std::vector<unsigned char> processUserSid(void* process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD length = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  std::vector<unsigned char> buffer(length);
  const bool read = length != 0 && GetTokenInformation(token, TokenUser, buffer.data(), length, &length);
  CloseHandle(token);
  if (!read) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return {bytes, bytes + GetLengthSid(sid)};
}

std::optional<std::string> CurrentAccount::name() {
  std::wstring name(256, L'\0');
  DWORD length = static_cast<DWORD>(name.size());
  if (!GetUserNameW(name.data(), &length) || length == 0) return std::nullopt;
  name.resize(length - 1);  // the count includes the terminator
  return quill::util::Utf8OfWide(name);
}

std::optional<fs::path> CurrentAccount::home() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  DWORD length = 0;
  GetUserProfileDirectoryW(token, nullptr, &length);
  std::wstring path(length, L'\0');
  const bool read = length != 0 && GetUserProfileDirectoryW(token, path.data(), &length);
  CloseHandle(token);
  if (!read) return std::nullopt;
  path.resize(wcsnlen(path.c_str(), path.size()));
  if (path.empty()) return std::nullopt;
  return fs::path(path);
}

std::optional<fs::path> CurrentAccount::executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::nullopt;
    if (length < path.size()) return fs::path(path.substr(0, length));
    if (path.size() >= 32768) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

namespace {

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !IsValidSid(sid) || !ConvertSidToStringSidW(sid, &text)) return {};
  const std::unique_ptr<wchar_t, decltype(&LocalFree)> owned(text, &LocalFree);
  return quill::util::Utf8OfWide(text);
}

std::vector<unsigned char> accountSid() {
  std::vector<unsigned char> user = processUserSid(GetCurrentProcess());
  if (user.empty()) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Cannot read this process's account");
  return user;
}

// The entries as the rule reads them; the identifier of an entry whose layout carries it elsewhere
// (the object entries) stays unread, which the rule counts as a stranger.
std::vector<AccessEntry> entriesOf(const ACL& list) {
  std::vector<AccessEntry> entries;
  for (DWORD index = 0; index < list.AceCount; ++index) {
    void* raw = nullptr;
    if (!GetAce(const_cast<ACL*>(&list), index, &raw)) {
      entries.push_back(AccessEntry{AccessEntry::Kind::Allow, ~0u, {}});
      continue;
    }
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    AccessEntry entry;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE: {
        const auto* simple = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        const bool denied = header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE;
        entry = AccessEntry{denied ? AccessEntry::Kind::Deny : AccessEntry::Kind::Allow, simple->Mask,
                            sidText(const_cast<DWORD*>(&simple->SidStart))};
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
        entry = AccessEntry{AccessEntry::Kind::Allow, static_cast<const ACCESS_ALLOWED_ACE*>(raw)->Mask, {}};
        break;
      default:
        entry = AccessEntry{AccessEntry::Kind::Other, 0, {}};
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

bool CurrentAccount::makeOwnDirectory(const fs::path& directory) {
  std::vector<unsigned char> user = accountSid();
  const PSID sid = user.data();
  // One entry for the account, passed on to what the directory will hold; protected, so that nothing
  // of the parent's list (the shared Temp lets every user add files below it) is taken on.
  const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  std::vector<unsigned char> listBuffer(size);
  auto* list = reinterpret_cast<ACL*>(listBuffer.data());
  SECURITY_DESCRIPTOR descriptor{};
  const bool built = InitializeAcl(list, size, ACL_REVISION) &&
                     AddAccessAllowedAceEx(list, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid) &&
                     InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                     SetSecurityDescriptorOwner(&descriptor, sid, FALSE) && SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) &&
                     SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  if (!built) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "Cannot describe an own directory");
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  if (CreateDirectoryW(directory.c_str(), &attributes)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return false;
  throw std::system_error(static_cast<int>(error), std::system_category(), "Cannot create " + quill::util::Utf8OfPath(directory));
}

void CurrentAccount::checkOwnedAndClosed(const fs::path& directory) {
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetNamedSecurityInfoW(directory.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            &owner, nullptr, &list, nullptr, &descriptor);
  const std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
  const std::string text = quill::util::Utf8OfPath(directory);
  if (error != ERROR_SUCCESS) throw std::system_error(static_cast<int>(error), std::system_category(), "Cannot inspect " + text);
  std::vector<unsigned char> user = accountSid();
  // No list and a null list both come back as null: either lets everyone in.
  const std::optional<std::vector<AccessEntry>> entries = list ? std::optional(entriesOf(*list)) : std::nullopt;
  switch (DirectoryAccessRule::judge(sidText(user.data()), sidText(owner), entries)) {
    case DirectoryAccessRule::Verdict::Closed:
      return;
    case DirectoryAccessRule::Verdict::ForeignOwner:
      throw IllegalStateException(text + " belongs to another user");
    case DirectoryAccessRule::Verdict::OpenToOthers:
      throw IllegalStateException(text + " can be written by other users");
  }
}

}  // namespace app::daemon::shared
