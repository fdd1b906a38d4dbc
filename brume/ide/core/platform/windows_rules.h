#pragma once
// The portable rules of the Windows back end of the private files: the layout of the one-entry
// owner-only access list, Windows path splitting, and the base directories of a peer socket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brume::core::windows {

inline constexpr uint32_t kOwnerDirectoryAccess = 0x1301FF;
inline constexpr uint32_t kOwnerFileAccess = 0x13019F;

// The size of an access list holding one access-allowed entry for a SID of `sid_length` bytes: the SID
// length plus 16, rounded up to whole 8-byte words.
uint16_t owner_acl_size(size_t sid_length);

// The bytes of that access list (revision 2, one access-allowed entry without inheritance flags).
std::vector<uint8_t> owner_acl_bytes(const std::vector<uint8_t>& sid, uint32_t mask);

// Splits a Windows path at its last separator (\ or /). None for a root ("C:\", "\\server\share\"),
// a bare drive ("C:") or a path whose last component is "..".
std::optional<std::pair<std::string, std::string>> split_parent(std::string_view path);

// True when `name` is one plain component: not empty, not "." or "..", no separator, no drive prefix.
bool is_plain_component(std::string_view name);

// The base directories of a peer socket in order, duplicates (compared component by component)
// dropped: %LOCALAPPDATA%\Temp, the system's temporary directory, %SystemDrive%\Temp, C:\Temp.
std::vector<std::string> peer_base_candidates(const std::optional<std::string>& local_app_data,
                                              const std::optional<std::string>& temp_path,
                                              const std::optional<std::string>& system_drive);

}  // namespace brume::core::windows
