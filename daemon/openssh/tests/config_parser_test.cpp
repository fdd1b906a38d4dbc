// The reader of `ssh -G` output.

#include "daemon/openssh/impl/config_parser.h"

#include <gtest/gtest.h>

namespace app::daemon::openssh::impl {
namespace {

TEST(SshConfigParser, ReadsKeysCaseInsensitivelyAndKeepsEveryIdentity) {
  const SshConfigParser parser({"user root", "IdentityFile ~/.ssh/id_rsa", "identityfile \"C:\\Users\\a b\\id\"",
                                "identityfile ~/.ssh/id_rsa", "", "novalue", "identityagent \"/run/a", "connecttimeout 30",
                                "connecttimeout 5"});
  // Keys match in any case, order and duplicates are kept, quotes around a value are removed, and
  // "~" is not expanded.
  EXPECT_EQ(parser.getIdentityFiles(), (std::vector<std::string>{"~/.ssh/id_rsa", "C:\\Users\\a b\\id", "~/.ssh/id_rsa"}));
  // A quote that is never closed stays part of the value.
  EXPECT_EQ(parser.getIdentityAgent(), "\"/run/a");
  // The first value counts, so the later 5 is ignored.
  EXPECT_EQ(parser.getConnectTimeout(), 30);
}

TEST(SshConfigParser, ValuesAndAbsentKeys) {
  // The whole value must be a number; "12x" is not read as 12.
  EXPECT_EQ(SshConfigParser({"connecttimeout none"}).getConnectTimeout(), std::nullopt);
  EXPECT_EQ(SshConfigParser({"connecttimeout 12x"}).getConnectTimeout(), std::nullopt);
  EXPECT_EQ(SshConfigParser({}).getIdentityAgent(), std::nullopt);
  EXPECT_TRUE(SshConfigParser({}).getIdentityFiles().empty());
  EXPECT_EQ(SshConfigParser::getKeyValue("identityagent "), (std::pair<std::string, std::string>{"identityagent", ""}));
  // A single quote character is not a pair and stays. In the next case only the outer pair goes;
  // the escaped quote inside keeps its backslash.
  EXPECT_EQ(SshConfigParser::unquoteArgument("\""), "\"");
  EXPECT_EQ(SshConfigParser::unquoteArgument("\"a\\\"\""), "a\\\"");
  EXPECT_EQ(SshConfigParser::unquoteArgument("a\""), "a\"");
}

}  // namespace
}  // namespace app::daemon::openssh::impl
