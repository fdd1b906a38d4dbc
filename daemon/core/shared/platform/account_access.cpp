#include "daemon/core/shared/platform/account_access.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace app::daemon::shared {

namespace {

// Who may write besides the account: the system, the administrators (who can take any file anyway),
// and the two stand-ins for whoever owns the directory or creates something in it.
constexpr std::array<std::string_view, 4> kTrusted = {"S-1-5-18", "S-1-5-32-544", "S-1-3-0", "S-1-3-4"};

bool trusted(const std::string& sid, const std::string& accountSid) {
  return sid == accountSid || std::find(kTrusted.begin(), kTrusted.end(), sid) != kTrusted.end();
}

}  // namespace

DirectoryAccessRule::Verdict DirectoryAccessRule::judge(const std::string& accountSid, const std::string& ownerSid,
                                                        const std::optional<std::vector<AccessEntry>>& entries) {
  if (accountSid.empty() || ownerSid != accountSid) return Verdict::ForeignOwner;
  if (!entries) return Verdict::OpenToOthers;
  for (const AccessEntry& entry : *entries) {
    if (entry.kind == AccessEntry::Kind::Allow && (entry.mask & kWriteRights) != 0 && !trusted(entry.sid, accountSid)) {
      return Verdict::OpenToOthers;
    }
  }
  return Verdict::Closed;
}

}  // namespace app::daemon::shared
