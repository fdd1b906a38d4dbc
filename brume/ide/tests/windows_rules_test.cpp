// The portable rules of the Windows back end.
#include <gtest/gtest.h>

#include "brume/ide/core/platform/windows_rules.h"

namespace brume::core::windows {
namespace {

TEST(WindowsRules, OwnerAccessListLayout) {
  // S-1-5-21-1-2-3-1001: revision 1, 5 sub-authorities, 28 bytes.
  std::vector<uint8_t> sid(28, 0);
  sid[0] = 1;
  sid[1] = 5;
  sid[7] = 5;
  EXPECT_EQ(owner_acl_size(28), 48);  // 44 rounded up to 8-byte words
  EXPECT_EQ(owner_acl_size(12), 32);  // 28 rounded up
  const auto acl = owner_acl_bytes(sid, kOwnerDirectoryAccess);
  ASSERT_EQ(acl.size(), 48u);
  EXPECT_EQ(std::vector<uint8_t>(acl.begin(), acl.begin() + 16),
            (std::vector<uint8_t>{2, 0, 48, 0, 1, 0, 0, 0, 0, 0, 36, 0, 0xFF, 0x01, 0x13, 0x00}));
  EXPECT_EQ(std::vector<uint8_t>(acl.begin() + 16, acl.begin() + 44), sid);
  EXPECT_EQ(owner_acl_bytes(sid, kOwnerFileAccess)[12], 0x9F);
}

TEST(WindowsRules, PathsAndNames) {
  using P = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(split_parent("C:\\a\\report.json"), (P{{"C:\\a", "report.json"}}));
  EXPECT_EQ(split_parent("C:\\report.json"), (P{{"C:\\", "report.json"}}));
  EXPECT_EQ(split_parent("report.json"), (P{{"", "report.json"}}));
  EXPECT_EQ(split_parent("C:/a/b/"), (P{{"C:/a", "b"}}));
  EXPECT_EQ(split_parent("C:\\"), std::nullopt);
  EXPECT_EQ(split_parent("C:"), std::nullopt);
  EXPECT_EQ(split_parent("C:\\a\\.."), std::nullopt);
  EXPECT_EQ(split_parent("\\\\server\\share"), std::nullopt);
  for (const char* bad : {"", ".", "..", "a\\b", "a/b", "C:x"}) EXPECT_FALSE(is_plain_component(bad)) << bad;
  EXPECT_TRUE(is_plain_component("s.sock"));
}

TEST(WindowsRules, PeerBaseCandidatesDropDuplicates) {
  EXPECT_EQ(peer_base_candidates("C:\\Users\\u\\AppData\\Local", "C:\\Users\\u\\AppData\\Local\\Temp\\", "C:"),
            (std::vector<std::string>{"C:\\Users\\u\\AppData\\Local\\Temp", "C:\\Temp"}));
  EXPECT_EQ(peer_base_candidates(std::nullopt, "D:\\tmp\\.\\x\\", "E:"),
            (std::vector<std::string>{"D:\\tmp\\x", "E:\\Temp", "C:\\Temp"}));
  EXPECT_EQ(peer_base_candidates("", std::nullopt, std::nullopt), (std::vector<std::string>{"C:\\Temp"}));
}

}  // namespace
}  // namespace brume::core::windows
