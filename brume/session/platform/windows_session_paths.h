#pragma once
// The portable half of the Windows session directory: the path rules (separator, absolute paths, the
// default under LOCALAPPDATA, the socket path limit), the layout of the owner-only access list, the
// reparse-point rule and which directory entries name sessions. Needs no Windows header.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brume/session/errors.h"

namespace brume::session::windows_dir {

inline constexpr const char* kDirName = "brume-session";
inline constexpr size_t kSocketPathMax = 107;
inline constexpr const char* kProbeId = "aaaaaaaaaaaa";

// "<dir>\<name>", the separator not doubled when dir ends with one.
std::string join_path(const std::string& dir, const std::string& name);
// The folder of a path, for a name beside it: none for a bare name or a root; "C:\" for "C:\x".
std::optional<std::string> parent_of(const std::string& path);
std::string session_socket_path(const std::string& dir, const std::string& id);
std::string session_lock_path(const std::string& dir, const std::string& id);
std::string session_bind_path(const std::string& dir, const std::string& id);

// UTF-8 without encoded surrogates (a path that is not valid Unicode fails this).
bool is_valid_utf8(const std::string& text);
// A drive or UNC prefix followed by a root: "C:\x", "\\server\share\x", "\\?\C:\x".
bool is_absolute_path(const std::string& path);
bool socket_path_fits(const std::string& dir);
// "the socket path <probe> has <n> bytes, and a socket path has at most 107", or none when it fits.
std::optional<CommandError> socket_path_error(const std::string& dir);
// The default directory from the value of LOCALAPPDATA (none when unset).
CommandResult<std::string> default_session_dir_from(const std::optional<std::string>& local_app_data);

// The owner-only DACL: one access-allowed entry without flags for the token's user.
inline constexpr uint8_t kAclRevision = 2;
inline constexpr uint32_t kOwnerOnlyMask = 0x1301FF;  // 0x1FF | DELETE | READ_CONTROL | SYNCHRONIZE
inline constexpr uint32_t kWriteDac = 0x40000, kWriteOwner = 0x80000;
// The zero-filled ACL buffer's size: header, entry header, mask and SID, rounded up to 8.
size_t owner_only_acl_size(size_t sid_length);

// A symbolic link or junction: a reparse point whose tag has the name-surrogate bit.
inline constexpr uint32_t kAttributeDirectory = 0x10, kAttributeReparsePoint = 0x400;
inline constexpr uint32_t kNameSurrogate = 0x20000000;
bool is_name_surrogate(uint32_t attributes, uint32_t reparse_tag);
// A private session directory: a directory that is not a link or junction.
bool is_plain_directory(uint32_t attributes, uint32_t reparse_tag);

// The ids among directory entry names: "<id>.sock" only (case matters), ascending byte order.
std::vector<std::string> session_ids_from_names(const std::vector<std::string>& names);

}  // namespace brume::session::windows_dir

namespace brume::session::windows_dir {

// The bytes of the drive or UNC prefix and its root ("C:\" is 3); 0 for a relative path.
size_t root_length(const std::string& path);
// The ancestors of an absolute path below its root, outermost first ("C:\a\b\c" gives "C:\a", "C:\a\b").
std::vector<std::string> ancestors(const std::string& path);

}  // namespace brume::session::windows_dir
