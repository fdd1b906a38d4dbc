// What survives sanitizing and what does not: a table over the full rule list of a known machine.

#include "daemon/logging/sanitize_message.h"

#include <gtest/gtest.h>

namespace app::daemon::logging {
namespace {

// The rules are built from the given user and paths instead of those of the running machine, so
// the tables below give the same result everywhere.
std::string sanitized(const std::string& message, const MarkedPaths& marked, std::optional<std::string> user) {
  return SanitizeMessageFuncs::sanitizeMessage(message, ReplacementsFuncs::replacements(user, marked));
}

TEST(SanitizeMessage, OnAPosixMachine) {
  // Marked paths match without regard to case, also beyond ASCII (Ä and ä), and across doubled
  // slashes. A match has to end at a path boundary: /home/alicex is not below /home/alice and
  // becomes a plain <path>.
  const MarkedPaths marked = {{"/home/alice", "<home>"}, {"/tmp", "<tmp>"}, {"/home/Ärger", "<workdir>"}};
  // The rows also fix what must stay: a final full stop is not part of a URL or path, a single
  // file name is no path, five dotted numbers are no IPv4 address, and a user name inside a longer
  // word is left alone.
  const std::pair<const char*, const char*> cases[] = {
      {"see https://example.com/a?b=1.", "see <url>."},
      {"file:///etc/passwd", "file:<path>"},
      {"open /home/alice/projects/x.txt failed", "open <home>/<rpath> failed"},
      {"in /home//alice", "in <home>"},
      {"/HOME/ärger/x", "<workdir>/<rpath>"},
      {"/home/alicex/y", "<path>"},
      {"~/dir/sub", "~/<rpath>"},
      {"cannot open /var/lib/thing.", "cannot open <path>."},
      {"config.json", "config.json"},
      {"word", "word"},
      {"src/main", "<rpath>"},
      {"\"/tmp/a b\"", "\"<tmp>/<rpath> b\""},
      {"at 10.0.0.1 now", "at <ipv4> now"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"port 8080, 3 retries", "port 8080, 3 retries"},
      {"fe80::1", "<ipv6>"},
      {"2001:db8:0:0:1:0:0:1 down", "<ipv6> down"},
      {"mail bob.smith@example.org", "mail <email>"},
      // A host name goes with its URL; a bare one is no path and stays.
      {"ssh://alice@devbox.local:22/srv failed", "<url> failed"},
      {"connect to build.example.com:443 refused", "connect to build.example.com:443 refused"},
      {"alice@devbox", "<user>@devbox"},
      {"Alice said ALICE", "<user> said <user>"},
      {"malice", "malice"},
      {"<path>/name", "<path>/<rpath>"},
      {"", ""},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(sanitized(message, marked, "alice"), expected) << message;
}

TEST(SanitizeMessage, OnAWindowsMachine) {
  // Either separator matches the marked path, and the output keeps the one the message used: a
  // backslash in the first row, a slash in the second.
  const MarkedPaths marked = {{R"(C:\Users\Alice)", "<home>"}};
  const std::pair<const char*, const char*> cases[] = {
      {R"(C:\Users\Alice\a\b\c.txt)", R"(<home>\<rpath>)"},
      {"c:/users/alice/a/b/c.txt", "<home>/<rpath>"},
      {R"(D:\data\x)", "<path>"},
      {R"(\\server\share\f)", "<path>"},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(sanitized(message, marked, std::nullopt), expected) << message;
}

TEST(SanitizeMessage, UserNamesThatGetNoRule) {
  // Account names this common or this short would also hit ordinary words, so no rule is made for
  // them, whatever their case.
  for (const char* name : {"root", "Admin", "al", "runner"}) {
    EXPECT_FALSE(ReplacementsFuncs::userNameReplacement(std::string(name))) << name;
  }
  EXPECT_FALSE(ReplacementsFuncs::userNameReplacement(std::nullopt));
  EXPECT_EQ(sanitized("root and admin", {}, "root"), "root and admin");
}

TEST(SanitizeMessage, MarkedPathsAndTheirRules) {
  // A marked path needs a separator and something besides separators: "name" and "//" are refused,
  // "name/" is taken.
  EXPECT_FALSE(ReplacementsFuncs::markedPath("<x>", "name"));
  EXPECT_FALSE(ReplacementsFuncs::markedPath("<x>", "//"));
  EXPECT_TRUE(ReplacementsFuncs::markedPath("<x>", "name/"));
  // These are the paths of the machine running the test. Two marks for one path would make the
  // replacement depend on rule order, so each pair must differ.
  const auto marked = ReplacementsFuncs::markedPaths();
  for (size_t i = 0; i < marked.size(); ++i) {
    for (size_t j = i + 1; j < marked.size(); ++j) EXPECT_NE(marked[i].first, marked[j].first);
  }
  // ASSERT ends the test here, since front() on an empty list is undefined.
  ASSERT_FALSE(marked.empty());
  EXPECT_EQ(SanitizeMessageFuncs::sanitizeMessage(marked.front().first + "/a/b"), marked.front().second + "/<rpath>");
}

}  // namespace
}  // namespace app::daemon::logging
