// Whether a Windows directory is the account's own and closed to others, judged from an owner and an
// access list made by hand: what the fallback socket directory is refused for.

#include "daemon/core/shared/platform/account_access.h"

#include <gtest/gtest.h>

namespace app::daemon::shared {
namespace {

using Kind = AccessEntry::Kind;
using Verdict = DirectoryAccessRule::Verdict;

const std::string kMe = "S-1-5-21-1004336348-1177238915-682003330-1001";
const std::string kOther = "S-1-5-21-1004336348-1177238915-682003330-1002";
constexpr uint32_t kFullControl = 0x1F01FF;
constexpr uint32_t kReadAndTraverse = 0x1200A9;

TEST(DirectoryAccessRule, AnotherOwnerOrAnyWriteRightOfAStrangerIsRefused) {
  struct Case {
    const char* what;
    std::string owner;
    std::optional<std::vector<AccessEntry>> entries;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {"made as it is made", kMe, std::vector<AccessEntry>{{Kind::Allow, kFullControl, kMe}}, Verdict::Closed},
      {"the system and the administrators", kMe,
       std::vector<AccessEntry>{{Kind::Allow, kFullControl, kMe}, {Kind::Allow, kFullControl, "S-1-5-18"},
                                {Kind::Allow, kFullControl, "S-1-5-32-544"}, {Kind::Allow, 0x10000000, "S-1-3-0"}},
       Verdict::Closed},
      {"others may only look", kMe,
       std::vector<AccessEntry>{{Kind::Allow, kFullControl, kMe}, {Kind::Allow, kReadAndTraverse, "S-1-5-32-545"}}, Verdict::Closed},
      {"a denial grants nothing", kMe, std::vector<AccessEntry>{{Kind::Deny, kFullControl, kOther}}, Verdict::Closed},
      {"an audit entry grants nothing", kMe, std::vector<AccessEntry>{{Kind::Other, kFullControl, kOther}}, Verdict::Closed},
      {"another owner", kOther, std::vector<AccessEntry>{{Kind::Allow, kFullControl, kMe}}, Verdict::ForeignOwner},
      {"an owner that could not be read", "", std::vector<AccessEntry>{}, Verdict::ForeignOwner},
      {"no access list at all", kMe, std::nullopt, Verdict::OpenToOthers},
      // What a directory made below the shared Temp takes on from it.
      {"every user may add files", kMe,
       std::vector<AccessEntry>{{Kind::Allow, kFullControl, kMe}, {Kind::Allow, 0x100026, "S-1-5-32-545"}}, Verdict::OpenToOthers},
      {"every user may add directories", kMe, std::vector<AccessEntry>{{Kind::Allow, 0x4, "S-1-1-0"}}, Verdict::OpenToOthers},
      {"another user may remove entries", kMe, std::vector<AccessEntry>{{Kind::Allow, 0x40, kOther}}, Verdict::OpenToOthers},
      {"another user may change the list", kMe, std::vector<AccessEntry>{{Kind::Allow, 0x40000, kOther}}, Verdict::OpenToOthers},
      {"another user may take it over", kMe, std::vector<AccessEntry>{{Kind::Allow, 0x80000, kOther}}, Verdict::OpenToOthers},
      {"a generic write", kMe, std::vector<AccessEntry>{{Kind::Allow, 0x40000000, kOther}}, Verdict::OpenToOthers},
      {"a generic all", kMe, std::vector<AccessEntry>{{Kind::Allow, 0x10000000, kOther}}, Verdict::OpenToOthers},
      {"an entry whose holder could not be read", kMe, std::vector<AccessEntry>{{Kind::Allow, kFullControl, ""}}, Verdict::OpenToOthers},
  };
  for (const Case& c : cases) EXPECT_EQ(DirectoryAccessRule::judge(kMe, c.owner, c.entries), c.verdict) << c.what;
  EXPECT_EQ(DirectoryAccessRule::judge("", "", std::vector<AccessEntry>{}), Verdict::ForeignOwner) << "no account read";
}

}  // namespace
}  // namespace app::daemon::shared
