#include "daemon/core/shared/platform/account.h"
#include "daemon/core/shared/platform/process_user_windows.h"

#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <windows.h>
#include <aclapi.h>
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

// Windows keeps no group and other write bits; the directory's owner is what is checked.
void CurrentAccount::checkOwnedAndClosed(const fs::path& directory) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetNamedSecurityInfoW(directory.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                            nullptr, nullptr, nullptr, &descriptor);
  const std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
  if (error != ERROR_SUCCESS) {
    throw std::system_error(static_cast<int>(error), std::system_category(), "Cannot inspect " + directory.string());
  }
  std::vector<unsigned char> user = processUserSid(GetCurrentProcess());
  if (user.empty() || !owner || !EqualSid(owner, user.data())) {
    throw IllegalStateException(directory.string() + " belongs to another user");
  }
}

}  // namespace app::daemon::shared
