#include "ombrix/system/user_database.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using ombrix::system::FindLoginShellInPasswd;
using ombrix::system::LookUpUser;
using ombrix::system::ParsePasswd;

struct ShellCase {
  const char* name;
  std::string text;
  std::optional<std::string> shell;
};

TEST(LoginShellInPasswd, FollowsTheLineRules) {
  const std::vector<ShellCase> cases = {
      {"blanks around the line", " \t alice:x:1000:1000:Alice:/home/alice:/bin/zsh  \n", "/bin/zsh"},
      {"Unicode white space around the line", "\xC2\xA0\xE3\x80\x80" "a:x:1000:1000::/h:/bin/zsh\xE2\x80\xA8\n", "/bin/zsh"},
      {"commented out", "#alice:x:1000:1000::/home/alice:/bin/zsh\n", std::nullopt},
      {"comment after blanks", "   # alice:x:1000:1000::/home/alice:/bin/zsh\n", std::nullopt},
      {"six fields", "alice:x:1000:1000::/home/alice\n", std::nullopt},
      {"six fields, then a full line", "a:x:1000:1000::/home/a\nb:x:1000:1000::/home/b:/bin/fish\n", "/bin/fish"},
      {"first match wins", "a:x:1000:1:::/bin/bash\nb:x:1000:1:::/bin/zsh\n", "/bin/bash"},
      {"empty shell field", "alice:x:1000:1000::/home/alice:\n", ""},
      {"fields after the seventh", "alice:x:1000:1000::/home/alice:/bin/sh:extra\n", "/bin/sh"},
      {"carriage return line ends", "root:x:0:0::/root:/bin/bash\r\nalice:x:1000:1000::/h:/bin/ksh\r\n", "/bin/ksh"},
      {"no final line feed", "alice:x:1000:1000::/home/alice:/bin/dash", "/bin/dash"},
      {"uid written differently", "alice:x:01000:1000::/home/alice:/bin/zsh\n", std::nullopt},
      {"uid in another field", "alice:x:1:1000::/home/alice:/bin/zsh\n", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FindLoginShellInPasswd(c.text, 1000), c.shell) << c.name;
}

TEST(Passwd, ParsesEveryFieldInOrder) {
  const auto entries = ParsePasswd("root:x:0:0:root:/root:/bin/bash\n\nbob:*:1001:100:Bob B,,,:/home/bob:/usr/bin/zsh\n");
  ASSERT_EQ(entries.size(), 2u);
  const auto& bob = entries[1];
  EXPECT_EQ(bob.name, "bob");
  EXPECT_EQ(bob.password, "*");
  EXPECT_EQ(bob.uid, "1001");
  EXPECT_EQ(bob.gid, "100");
  EXPECT_EQ(bob.gecos, "Bob B,,,");
  EXPECT_EQ(bob.home, "/home/bob");
  EXPECT_EQ(bob.shell, "/usr/bin/zsh");
}

TEST(Passwd, LooksTheUserUpInAFile) {
  const auto path = std::filesystem::temp_directory_path() / ("ombrix-passwd-" + std::to_string(::getpid()));
  std::ofstream(path) << "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/zsh\n";
  const auto alice = LookUpUser(1000, path.string());
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->name, "alice");
  EXPECT_EQ(alice->home, "/home/alice");
  EXPECT_FALSE(LookUpUser(1001, path.string()));
  std::filesystem::remove(path);
  EXPECT_FALSE(LookUpUser(1000, path.string()));
}

}  // namespace
