// Token inspection over the in-memory advapi32.

#include "daemon/os/platform/windows_token.h"

#include "in_memory_windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <vector>

namespace app::daemon::os::platform {
namespace {

using C = TokenConstants;

std::vector<unsigned char> statisticsWith(uint32_t low, uint32_t high) {
  std::vector<unsigned char> bytes(56, 0);  // TOKEN_STATISTICS; AuthenticationId at offset 8
  std::memcpy(bytes.data() + 8, &low, 4);
  std::memcpy(bytes.data() + 12, &high, 4);
  return bytes;
}

TEST(WindowsToken, TheDescriptionReadsEveryFieldFromItsLayout) {
  InMemoryAdvapi32 api;
  api.self->ints = {{C::kTokenTypeInfoClass, 1}, {C::kTokenElevationTypeInfoClass, 2}, {C::kTokenElevationInfoClass, 1},
              {C::kTokenSessionIdInfoClass, 3}};
  api.self->sidAnswers = {{C::kTokenIntegrityLevelInfoClass, sid(16, {0x3000})},
                    {C::kTokenUserInfoClass, sid(5, {21, 1111, 2222, 3333, 1001})}};
  api.self->statistics = statisticsWith(0x0003e7ab, 0x1);
  EXPECT_EQ(TokenDiagnosticsFuncs::describeToken(api, InMemoryAdvapi32::kToken),
            "type=Primary(1), impersonationLevel=n/a, elevationType=Full(2), elevated=true, integrity=High(0x3000), "
            "tsSessionId=3, userSid=S-1-5-21-1111-2222-3333-1001, logonSessionId=0x000000010003e7ab");
  api.self->statistics = std::vector<unsigned char>(15, 0);
  api.self->ints.clear();
  api.self->sidAnswers.clear();
  EXPECT_EQ(TokenDiagnosticsFuncs::describeToken(api, InMemoryAdvapi32::kToken),
            "type=unknown, impersonationLevel=n/a, elevationType=unknown, elevated=null, integrity=unknown, "
            "tsSessionId=null, userSid=null, logonSessionId=null");
}

TEST(WindowsToken, IntegrityLabelsAndTheLastSubAuthority) {
  const std::vector<std::pair<std::optional<uint32_t>, std::string>> labels = {
      {std::nullopt, "unknown"}, {0x0, "Untrusted(0x0)"}, {0x2000, "Medium(0x2000)"}, {0x2100, "MediumPlus(0x2100)"},
      {0x4000, "System(0x4000)"}, {0x5000, "0x5000"}, {0x500, "0x0500"}};
  for (const auto& [rid, label] : labels) EXPECT_EQ(TokenDiagnosticsFuncs::integrityLabel(rid), label);
  const auto many = sid(5, {21, 7, 0x2000});
  EXPECT_EQ(TokenInfoFuncs::sidIntegrityRid(many.data()), 0x2000u);
  const auto none = sid(16, {});
  EXPECT_FALSE(TokenInfoFuncs::sidIntegrityRid(none.data()));
}

TEST(WindowsToken, ElevatedByHighIntegrityOrByAnEnabledAdministratorsGroup) {
  struct Case {
    uint32_t rid;
    bool administrators;
    bool elevated;
  };
  for (const auto& c : std::vector<Case>{{0x2000, false, false}, {0x3000, false, true}, {0x2000, true, true}, {0x4000, true, true}}) {
    InMemoryAdvapi32 api;
    api.self->sidAnswers = {{C::kTokenIntegrityLevelInfoClass, sid(16, {c.rid})}};
    api.administrators = c.administrators;
    const auto state = WindowsTokenState::ofCurrentProcess(api);
    EXPECT_EQ(state, (WindowsTokenState{c.rid, c.administrators}));
    EXPECT_EQ(state.isElevated(), c.elevated);
    EXPECT_EQ(api.openHandles, 0);
    EXPECT_EQ(api.liveSids, 0);
  }
}

TEST(WindowsToken, FailedCallsNameTheCallAndItsErrorCode) {
  struct Case {
    std::function<void(InMemoryAdvapi32&)> breakIt;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](InMemoryAdvapi32& api) { api.openFails = true; }, "OpenProcessToken(current) failed, error=5"},
      {[](InMemoryAdvapi32& api) { api.self->sidAnswers.clear(); }, "GetTokenInformation(TokenIntegrityLevel) failed, error=87"},
      {[](InMemoryAdvapi32& api) { api.membershipFails = true; }, "CheckTokenMembership(Administrators) failed, error=87"},
  };
  for (const auto& c : cases) {
    InMemoryAdvapi32 api;
    api.self->sidAnswers = {{C::kTokenIntegrityLevelInfoClass, sid(16, {0x3000})}};
    c.breakIt(api);
    try {
      WindowsTokenState::ofCurrentProcess(api);
      ADD_FAILURE() << c.message;
    } catch (const std::exception& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message);
    }
    EXPECT_EQ(api.openHandles, 0) << "the token was left open";
    EXPECT_EQ(api.liveSids, 0) << "the Administrators SID was not released";
    EXPECT_EQ(WindowsTokenStateFuncs::describeCurrentProcessTokenSafe(api).rfind("Current process token", 0), 0u);
  }
}

TEST(WindowsToken, OnlyTheDefaultElevationTypeIsAnElevatedOnlyAccount) {
  for (const auto& [type, expected] : std::vector<std::pair<int32_t, bool>>{{1, true}, {2, false}, {3, false}}) {
    InMemoryAdvapi32 api;
    api.self->ints = {{C::kTokenElevationTypeInfoClass, type}};
    std::ostringstream err;
    EXPECT_EQ(ElevatedOnlyAccountDetection::isElevatedOnlyWindowsAccount(api, err), expected);
    EXPECT_EQ(err.str(), "");
  }
  InMemoryAdvapi32 api;
  std::ostringstream err;
  EXPECT_FALSE(ElevatedOnlyAccountDetection::isElevatedOnlyWindowsAccount(api, err));
  EXPECT_EQ(err.str(), "Failed to query Windows token elevation type: GetTokenInformation() failed, error=87\n");
  EXPECT_EQ(api.openHandles, 0);
}

TEST(WindowsToken, TheCurrentTokenLineEndsWithTheAdministratorsState) {
  InMemoryAdvapi32 api;
  api.self->ints = {{C::kTokenTypeInfoClass, 1}};
  api.administrators = true;
  const std::string line = WindowsTokenStateFuncs::describeCurrentProcessTokenSafe(api);
  EXPECT_EQ(line.rfind("Current process token: type=Primary(1), ", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 28), ", administratorsEnabled=true");
  api.openFails = true;
  EXPECT_EQ(WindowsTokenStateFuncs::describeCurrentProcessTokenSafe(api),
            "Current process token diagnostics unavailable: OpenProcessToken(current) failed, error=5");
}

}  // namespace
}  // namespace app::daemon::os::platform
