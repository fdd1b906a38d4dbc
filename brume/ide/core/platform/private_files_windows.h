#pragma once
// The Windows back end of the owner-only directories and files. Compiled against the Windows headers only.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brume::core::windows_backend {

// A protected access list whose only entry grants the current user a mask, and the absolute
// descriptor that holds it (no owner, group or SACL); both live as long as this record.
class OwnerOnlySecurity {
 public:
  // Gives 0 or the system's error code; without the descriptor only the access list is made.
  DWORD build(DWORD mask, bool with_descriptor);
  PACL acl() { return reinterpret_cast<PACL>(acl_words_.data()); }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<BYTE> sid_;
  std::vector<uint64_t> acl_words_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Creates `path` with a protected access list whose only entry grants the current user `mask`.
// Gives 0 or the system's error code.
DWORD create_owner_only_directory(const std::wstring& path, DWORD mask);

// Whether `owner` is the current user or the token's default owner; a null owner (a descriptor that
// names none) is nobody's. Gives 0 or the error of reading the process token.
DWORD owner_is_token_user(PSID owner, bool& mine);

// Whether the owner of `path` is the current user or the token's default owner; gives 0 or the
// status of the query.
DWORD owner_is_current_user(const std::wstring& path, bool& mine);

// The same as 0 (the user's), ERROR_ACCESS_DENIED (another's) or the status of the query.
DWORD check_owned_by_current_user(const std::wstring& path);

// Replaces the access list of `path` by the protected owner-only one; gives 0 or the status.
DWORD set_owner_only_dacl(const std::wstring& path, DWORD mask);

// Fills `out` from ProcessPrng (bcryptprimitives), or from the system-preferred generator of bcrypt
// where that is missing; gives the reason of a failure.
std::optional<std::string> random_bytes(unsigned char* out, size_t size);

}  // namespace brume::core::windows_backend
