#pragma once
// Whether a Windows directory is the account's own and closed to everyone else, judged from its owner
// and its access list as text (security identifiers in their "S-1-..." form), so that the rule holds
// the same wherever it is checked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::shared {

struct AccessEntry {
  enum class Kind { Allow, Deny, Other };  // Other: audit, label and other entries that grant nothing
  Kind kind = Kind::Allow;
  uint32_t mask = 0;
  std::string sid;  // empty when the entry's identifier could not be read
};

struct DirectoryAccessRule {
  enum class Verdict { Closed, ForeignOwner, OpenToOthers };

  // The rights that let a holder add, remove or rename entries, or change the access list or owner.
  static constexpr uint32_t kWriteRights = 0x2 | 0x4 | 0x40 | 0x10000 | 0x40000 | 0x80000 | 0x10000000 | 0x40000000;

  // `entries` none stands for a missing access list, which lets everyone in. Entries that apply only
  // to what the directory will hold count as well: a socket made inside takes them on.
  static Verdict judge(const std::string& accountSid, const std::string& ownerSid,
                       const std::optional<std::vector<AccessEntry>>& entries);
};

}  // namespace app::daemon::shared
