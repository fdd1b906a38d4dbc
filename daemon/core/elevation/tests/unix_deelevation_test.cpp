// Resolving the sudo account from its variables, and the order and checks of the drop.

#include "daemon/core/elevation/unix_deelevation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>

namespace app::daemon::elevation {
namespace {

// The returned function holds its own copy of the map, so it stays usable after the argument is
// gone. A name not in the map gives nullopt, as an unset variable does.
UnixDeElevation::Environment environmentOf(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(SudoEnvironment, EachMissingOrMalformedVariableHasItsOwnLine) {
  const std::string user = "De-elevation not possible: SUDO_USER is not set\n";
  const std::string uid = "De-elevation not possible: SUDO_UID is missing or not a valid integer\n";
  const std::string gid = "De-elevation not possible: SUDO_GID is missing or not a valid integer\n";
  // The variables are checked in the order user, uid, gid, and the first bad one ends the check,
  // so the first row reports only the user although both ids are malformed. " 65534" fails because
  // leading spaces are not skipped, and 4294967296 is 2^32, too large for 32 signed bits. The last
  // row leaves SUDO_GID out entirely.
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{{"SUDO_UID", "x"}, {"SUDO_GID", "y"}}, user},
      {{{"SUDO_USER", "   "}, {"SUDO_UID", "1"}}, user},
      {{{"SUDO_USER", "nobody"}, {"SUDO_UID", "abc"}}, uid},
      {{{"SUDO_USER", "nobody"}, {"SUDO_UID", ""}}, uid},
      {{{"SUDO_USER", "nobody"}, {"SUDO_UID", " 65534"}}, uid},
      {{{"SUDO_USER", "nobody"}, {"SUDO_UID", "4294967296"}, {"SUDO_GID", "x"}}, uid},
      {{{"SUDO_USER", "nobody"}, {"SUDO_UID", "65534"}}, gid},
  };
  for (const auto& [values, line] : cases) {
    std::ostringstream err;
    EXPECT_FALSE(UnixDeElevation::resolveSudoEnvironment(environmentOf(values), err));
    EXPECT_EQ(err.str(), line);
  }
}

// Needs an account named nobody with the id 65534 on the machine. Its home differs between
// systems, so the expected text takes it from the same lookup.
TEST(SudoEnvironment, TheAccountComesFromTheAccountDatabase) {
  std::ostringstream err;
  const auto sudo = UnixDeElevation::resolveSudoEnvironment(
      environmentOf({{"SUDO_USER", "nobody"}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}}), err);
  ASSERT_TRUE(sudo) << err.str();
  EXPECT_EQ(sudo->text(), "SudoEnvironment(user=nobody, uid=65534, gid=65534, home=" + UnixDeElevation::lookupPasswd(65534)->home + ")");
  // A name that is not the account of the id is not trusted.
  EXPECT_FALSE(UnixDeElevation::resolveSudoEnvironment("root", 65534, 65534, err));
}

// Records the calls; setuid(0) after the drop succeeds only when `regainable`.
class RecordingLibC final : public DeElevationLibC {
 public:
  bool regainable = false;
  std::vector<std::string> calls;
  // Zero means the simulated process starts as root, the state in which a drop makes sense.
  uid_t uid = 0;
  gid_t gid = 0;
  int initgroups(const std::string& user, gid_t group) override {
    calls.push_back("initgroups(" + user + "," + std::to_string(group) + ")");
    return 0;
  }
  int setgid(gid_t group) override {
    calls.push_back("setgid(" + std::to_string(group) + ")");
    gid = group;
    return 0;
  }
  int setuid(uid_t user) override {
    calls.push_back("setuid(" + std::to_string(user) + ")");
    // Models the kernel after a complete drop: once the user is not root, asking for id 0 fails.
    if (user == 0 && uid != 0 && !regainable) return -1;
    // With regainable set, setuid(0) reports success but leaves uid as it was. The later
    // comparison of ids would therefore pass, and only the check of the return value can refuse.
    uid = user == 0 && regainable ? uid : user;
    return 0;
  }
  uid_t geteuid() override { return uid; }
  uid_t getuid() override { return uid; }
  gid_t getegid() override { return gid; }
};

// The list of calls is compared as a whole, so a swapped, missing or extra step fails the test.
// The closing setuid(0) is the attempt to get root back, which has to fail.
TEST(DropPrivileges, GroupsThenGroupThenUserAndRootMustStayOutOfReach) {
  const SudoEnvironment sudo{"dev", 1000, 1001, "/home/dev"};
  RecordingLibC libc;
  std::ostringstream err;
  EXPECT_TRUE(UnixDeElevation::dropPrivileges(sudo, libc, err)) << err.str();
  EXPECT_EQ(libc.calls, std::vector<std::string>({"initgroups(dev,1001)", "setgid(1001)", "setuid(1000)", "setuid(0)"}));

  RecordingLibC regaining;
  regaining.regainable = true;
  EXPECT_FALSE(UnixDeElevation::dropPrivileges(sudo, regaining, err));
}

// The empty call list matters as much as the verdict: a bad id must be caught before the process
// has changed any of its groups or ids.
TEST(DropPrivileges, IdsOfZeroOrBelowAreRefusedWithoutAnyCall) {
  for (const auto& [uid, gid] : std::vector<std::pair<int32_t, int32_t>>{{0, 1000}, {1000, 0}, {-1, 1000}, {1000, -5}}) {
    RecordingLibC libc;
    std::ostringstream err;
    EXPECT_FALSE(UnixDeElevation::dropPrivileges({"dev", uid, gid, "/home/dev"}, libc, err));
    EXPECT_TRUE(libc.calls.empty());
  }
}

// The first line comes from resolving the variables and the second from ensureSafePrivileges,
// which must stop there and never reach the drop.
TEST(DropPrivileges, AnUnresolvedEnvironmentRefusesWithTwoLines) {
  RecordingLibC libc;
  std::ostringstream err;
  EXPECT_FALSE(UnixDeElevation::ensureSafePrivileges(environmentOf({}), libc, err));
  EXPECT_EQ(err.str(),
            "De-elevation not possible: SUDO_USER is not set\n"
            "Refusing to run with unsafe elevated privileges: cannot resolve SUDO environment\n");
  EXPECT_TRUE(libc.calls.empty());
}

}  // namespace
}  // namespace app::daemon::elevation
