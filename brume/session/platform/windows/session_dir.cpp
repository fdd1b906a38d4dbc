// Windows: the session directory. The directory is created with an owner-only descriptor, and
// every use checks its owner and sets the owner-only DACL again.

#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>

#include "brume/session/platform/windows/session_dir.h"

#include <cstdint>
#include <cstring>

#include "brume/session/platform/windows/session_sockets.h"
#include "brume/session/platform/windows_session_paths.h"
#include "brume/session/platform/windows_text.h"

namespace brume::session::windows {

namespace {

std::wstring wide_path(const std::string& path) {
  auto wide = windows_text::widen(path);
  return std::wstring(wide.begin(), wide.end());
}

std::string narrow(const wchar_t* text, size_t length) {
  return windows_text::wtf8(windows_text::Wide(text, text + length));
}

IoError system_error() { return last_error(GetLastError()); }

using Sid = std::vector<uint8_t>;

// A token information class read into an 8-byte aligned buffer: first the size, then the data.
IoResult<std::vector<uint64_t>> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  if (size == 0) return system_error();
  std::vector<uint64_t> buffer((size + 7) / 8);
  if (!GetTokenInformation(token, kind, buffer.data(), size, &size)) return system_error();
  return buffer;
}

Sid copy_sid(PSID sid) {
  auto bytes = static_cast<const uint8_t*>(sid);
  return Sid(bytes, bytes + GetLengthSid(sid));
}

struct TokenSids {
  Sid user;
  Sid owner;
};

IoResult<TokenSids> token_sids() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return system_error();
  auto user = token_information(token, TokenUser);
  auto owner = token_information(token, TokenOwner);
  CloseHandle(token);
  if (!user) return user.error();
  if (!owner) return owner.error();
  return TokenSids{copy_sid(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid),
                   copy_sid(reinterpret_cast<TOKEN_OWNER*>(owner->data())->Owner)};
}

// The owner-only ACL in an 8-byte aligned, zero-filled buffer.
IoResult<std::vector<uint64_t>> owner_only_acl() {
  auto sids = token_sids();
  if (!sids) return sids.error();
  Sid& user = sids->user;
  size_t size = windows_dir::owner_only_acl_size(user.size());
  std::vector<uint64_t> buffer(size / 8, 0);
  auto acl = reinterpret_cast<PACL>(buffer.data());
  if (!InitializeAcl(acl, DWORD(size), windows_dir::kAclRevision)) return system_error();
  if (!AddAccessAllowedAce(acl, windows_dir::kAclRevision, windows_dir::kOwnerOnlyMask, user.data()))
    return system_error();
  return buffer;
}

struct AttributeTag {
  uint32_t attributes = 0;
  uint32_t reparse_tag = 0;
};

// The attributes of the path itself, a link not followed.
IoResult<AttributeTag> read_attribute_tag(const std::string& path) {
  HANDLE file = CreateFileW(wide_path(path).c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return system_error();
  FILE_ATTRIBUTE_TAG_INFO info{};
  bool read = GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info, sizeof info);
  IoError error = read ? IoError{} : system_error();
  CloseHandle(file);
  if (!read) return error;
  return AttributeTag{info.FileAttributes, info.ReparseTag};
}

bool is_directory_followed(const std::string& path) {
  DWORD attributes = GetFileAttributesW(wide_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

IoResult<std::string> full_path(const std::string& path) {
  if (path.empty()) return IoError{IoKind::InvalidInput, "an empty path has no absolute form"};
  if (path.rfind("\\\\?\\", 0) == 0) return path;
  auto wide = wide_path(path);
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return system_error();
  std::wstring buffer(size, L'\0');
  DWORD written = GetFullPathNameW(wide.c_str(), size, buffer.data(), nullptr);
  if (written == 0 || written >= size) return system_error();
  return narrow(buffer.data(), written);
}

std::optional<std::string> environment_value(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>("");
  std::wstring buffer(size, L'\0');
  DWORD written = GetEnvironmentVariableW(name, buffer.data(), size);
  return narrow(buffer.data(), written < size ? written : 0);
}

CommandError session_dir_error(const IoError& error) { return {error.text, "session_dir", 0}; }

}  // namespace

CommandResult<std::string> resolve_session_dir(const std::optional<std::string>& option) {
  std::string dir;
  if (option) {
    auto absolute = full_path(*option);
    if (!absolute) return CommandError{"cannot resolve " + *option + ": " + absolute.error().text, "session_dir", 0};
    dir = absolute.value();
  } else {
    auto fallback = windows_dir::default_session_dir_from(environment_value(L"LOCALAPPDATA"));
    if (!fallback) return fallback.error();
    dir = fallback.value();
  }
  if (auto too_long = windows_dir::socket_path_error(dir)) return *too_long;
  return dir;
}

IoStatus create_private_directory(const std::string& path) {
  for (const auto& ancestor : windows_dir::ancestors(path)) {
    if (CreateDirectoryW(wide_path(ancestor).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) continue;
    return io_error_context("cannot create", ancestor, system_error());
  }
  auto acl = owner_only_acl();
  if (!acl) return io_error_context("cannot create", path, acl.error());
  SECURITY_DESCRIPTOR descriptor{};
  if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl->data()), FALSE) ||
      !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return io_error_context("cannot create", path, system_error());
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  if (CreateDirectoryW(wide_path(path).c_str(), &attributes)) return Done{};
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && is_directory_followed(path)) return Done{};
  return io_error_context("cannot create", path, last_error(code));
}

IoStatus check_owned_by_current_user(const std::string& path) {
  auto sids = token_sids();
  if (!sids) return sids.error();
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  auto wide = wide_path(path);
  DWORD result = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                       nullptr, nullptr, &descriptor);
  if (result != ERROR_SUCCESS) return last_error(result);
  Sid owner_sid = owner ? copy_sid(owner) : Sid{};
  LocalFree(descriptor);
  if (owner_sid == sids->user || owner_sid == sids->owner) return Done{};
  return IoError{IoKind::PermissionDenied, path + " belongs to another user"};
}

IoStatus restrict_to_owner(const std::string& path) {
  auto acl = owner_only_acl();
  if (!acl) return io_error_context("cannot restrict", path, acl.error());
  auto wide = wide_path(path);
  DWORD result = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                       DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, reinterpret_cast<PACL>(acl->data()), nullptr);
  if (result != ERROR_SUCCESS) return io_error_context("cannot restrict", path, last_error(result));
  return Done{};
}

IoStatus check_private_directory(const std::string& path) {
  auto tag = read_attribute_tag(path);
  if (!tag) return io_error_context("cannot read", path, tag.error());
  if (!windows_dir::is_plain_directory(tag->attributes, tag->reparse_tag))
    return IoError{IoKind::InvalidInput, path + " is not a directory"};
  if (auto owned = check_owned_by_current_user(path); !owned) return owned;
  return restrict_to_owner(path);
}

IoStatus make_private_directory(const std::string& path) {
  for (auto step : {create_private_directory, check_owned_by_current_user, restrict_to_owner, check_private_directory})
    if (auto done = step(path); !done) return done;
  return Done{};
}

CommandResult<std::string> ensure_session_dir(const std::optional<std::string>& option) {
  auto dir = resolve_session_dir(option);
  if (!dir) return dir;
  if (auto made = make_private_directory(dir.value()); !made) return session_dir_error(made.error());
  return dir;
}

CommandResult<std::optional<std::string>> existing_session_dir(const std::optional<std::string>& option) {
  auto dir = resolve_session_dir(option);
  if (!dir) return dir.error();
  if (auto tag = read_attribute_tag(dir.value()); !tag && tag.error().kind == IoKind::NotFound)
    return std::optional<std::string>();
  if (auto checked = check_private_directory(dir.value()); !checked) return session_dir_error(checked.error());
  return std::optional<std::string>(dir.value());
}

IoResult<std::vector<std::string>> list_session_ids(const std::string& dir) {
  WIN32_FIND_DATAW entry{};
  HANDLE find = FindFirstFileExW(wide_path(windows_dir::join_path(dir, "*")).c_str(), FindExInfoBasic, &entry,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return system_error();
  std::vector<std::string> names;
  for (;;) {
    names.push_back(narrow(entry.cFileName, wcslen(entry.cFileName)));
    if (FindNextFileW(find, &entry)) continue;
    DWORD code = GetLastError();
    FindClose(find);
    if (code != ERROR_NO_MORE_FILES) return last_error(code);
    break;
  }
  return windows_dir::session_ids_from_names(names);
}

}  // namespace brume::session::windows
