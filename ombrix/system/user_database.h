#pragma once
// The user database read straight from the passwd file (passwd(5)). The static agent cannot ask the
// name-service switch: that would load the host's NSS modules into the process beside its own C library.
// Users known only to a directory service (LDAP, SSSD) are therefore not found here; the login-shell
// lookup asks the host's own `getent passwd` first and reads the file only when that fails.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::system {

inline constexpr const char* kPasswdFile = "/etc/passwd";

// One line of the passwd format: its seven colon-separated fields as written.
struct PasswdEntry {
  std::string name;
  std::string password;
  std::string uid;  // decimal text
  std::string gid;
  std::string gecos;
  std::string home;
  std::string shell;
};

// The entries of a text in the passwd format, in order. A line ends at a line feed (one carriage return
// before it is dropped) and is trimmed of Unicode white space at both ends; a line then starting with
// "#", or with fewer than seven fields, is skipped; fields after the seventh are ignored.
std::vector<PasswdEntry> ParsePasswd(std::string_view text);

// The first entry whose user-id field is exactly the decimal `uid`.
std::optional<PasswdEntry> FindUserInPasswd(std::string_view text, uid_t uid);

// The shell of the first entry whose user-id field is exactly the decimal `uid` (the empty text when that
// field is empty); nothing when no entry has it.
std::optional<std::string> FindLoginShellInPasswd(std::string_view text, uid_t uid);

// The entry of `uid` in the passwd file at `path`; nothing when the file cannot be read or has none.
std::optional<PasswdEntry> LookUpUser(uid_t uid, const std::string& path = kPasswdFile);

}  // namespace ombrix::system
