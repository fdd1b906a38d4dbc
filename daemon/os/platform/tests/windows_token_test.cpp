// Token inspection over an in-memory advapi32 that answers as Windows does: the size query fails with
// ERROR_INSUFFICIENT_BUFFER and the needed length, variable answers put their SIDs behind a leading
// SID_AND_ATTRIBUTES in the caller's buffer, and each failed call leaves its error code.

#include "daemon/os/platform/windows_token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <vector>

namespace app::daemon::os::platform {
namespace {

using C = TokenConstants;

// A SID in its binary form: revision 1, the sub-authority count, a 6-byte authority, the sub-authorities.
std::vector<unsigned char> sid(uint8_t authority, std::vector<uint32_t> subAuthorities) {
  std::vector<unsigned char> bytes = {1, static_cast<unsigned char>(subAuthorities.size()), 0, 0, 0, 0, 0, authority};
  for (uint32_t value : subAuthorities) {
    unsigned char raw[4];
    std::memcpy(raw, &value, 4);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  return bytes;
}

class InMemoryAdvapi32 final : public DeElevationAdvapi32 {
 public:
  static constexpr uint32_t ERROR_ACCESS_DENIED = 5;
  static constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
  static constexpr Handle kToken = 0x44;

  std::map<int, int32_t> ints;                                // fixed-size classes
  std::map<int, std::vector<unsigned char>> sidAnswers;       // TokenUser, TokenIntegrityLevel: the SID
  std::optional<std::vector<unsigned char>> statistics;       // TokenStatistics bytes
  bool openFails = false;
  bool administrators = false;
  bool membershipFails = false;
  int openHandles = 0;
  int liveSids = 0;

  Handle getCurrentProcess() override { return static_cast<Handle>(-1); }
  bool openProcessToken(Handle, uint32_t, Handle* token) override {
    if (openFails) return fail(ERROR_ACCESS_DENIED);
    ++openHandles;
    *token = kToken;
    return true;
  }
  bool getTokenInformation(Handle token, int infoClass, void* buffer, uint32_t length, uint32_t* returned) override {
    if (token != kToken) return fail(6);
    if (const auto found = ints.find(infoClass); found != ints.end()) {
      *returned = 4;
      if (length < 4) return fail(24);
      std::memcpy(buffer, &found->second, 4);
      return true;
    }
    std::vector<unsigned char> answer;
    if (const auto found = sidAnswers.find(infoClass); found != sidAnswers.end()) {
      // SID_AND_ATTRIBUTES {PSID Sid; DWORD Attributes;} padded to 16 bytes, the SID behind it.
      answer.assign(16 + found->second.size(), 0);
      std::memcpy(answer.data() + 16, found->second.data(), found->second.size());
    } else if (infoClass == C::TOKEN_STATISTICS_INFO_CLASS && statistics) {
      answer = *statistics;
    } else {
      return fail(ERROR_INVALID_PARAMETER);
    }
    *returned = static_cast<uint32_t>(answer.size());
    if (!buffer || length < answer.size()) return fail(C::ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, answer.data(), answer.size());
    if (sidAnswers.count(infoClass)) {
      void* inside = static_cast<unsigned char*>(buffer) + 16;  // Windows points into the caller's buffer
      std::memcpy(buffer, &inside, sizeof inside);
    }
    return true;
  }
  std::optional<std::string> convertSidToStringSid(const void* raw) override {
    const auto* bytes = static_cast<const unsigned char*>(raw);
    std::string text = "S-" + std::to_string(bytes[0]) + "-" + std::to_string(bytes[7]);
    for (int i = 0; i < bytes[1]; ++i) {
      uint32_t value;
      std::memcpy(&value, bytes + 8 + 4 * i, 4);
      text += "-" + std::to_string(value);
    }
    return text;
  }
  void* convertStringSidToSid(const std::string& sddl) override {
    if (sddl != C::BUILTIN_ADMINISTRATORS_SID) {
      fail(1337);
      return nullptr;
    }
    ++liveSids;
    return new std::vector<unsigned char>(sid(5, {32, 544}));
  }
  bool checkTokenMembership(Handle, const void*, int32_t* member) override {
    if (membershipFails) return fail(ERROR_INVALID_PARAMETER);
    *member = administrators ? 1 : 0;
    return true;
  }
  void localFree(void* memory) override {
    --liveSids;
    delete static_cast<std::vector<unsigned char>*>(memory);
  }
  bool closeHandle(Handle) override {
    --openHandles;
    return true;
  }
  uint32_t lastError() override { return error_; }

 private:
  bool fail(uint32_t code) {
    error_ = code;
    return false;
  }
  uint32_t error_ = 0;
};

std::vector<unsigned char> statisticsWith(uint32_t low, uint32_t high) {
  std::vector<unsigned char> bytes(56, 0);  // TOKEN_STATISTICS; AuthenticationId at offset 8
  std::memcpy(bytes.data() + 8, &low, 4);
  std::memcpy(bytes.data() + 12, &high, 4);
  return bytes;
}

TEST(WindowsToken, TheDescriptionReadsEveryFieldFromItsLayout) {
  InMemoryAdvapi32 api;
  api.ints = {{C::TOKEN_TYPE_INFO_CLASS, 1}, {C::TOKEN_ELEVATION_TYPE_INFO_CLASS, 2}, {C::TOKEN_ELEVATION_INFO_CLASS, 1},
              {C::TOKEN_SESSION_ID_INFO_CLASS, 3}};
  api.sidAnswers = {{C::TOKEN_INTEGRITY_LEVEL_INFO_CLASS, sid(16, {0x3000})},
                    {C::TOKEN_USER_INFO_CLASS, sid(5, {21, 1111, 2222, 3333, 1001})}};
  api.statistics = statisticsWith(0x0003e7ab, 0x1);
  EXPECT_EQ(TokenDiagnosticsFuncs::describeToken(api, InMemoryAdvapi32::kToken),
            "type=Primary(1), impersonationLevel=n/a, elevationType=Full(2), elevated=true, integrity=High(0x3000), "
            "tsSessionId=3, userSid=S-1-5-21-1111-2222-3333-1001, logonSessionId=0x000000010003e7ab");
  api.statistics = std::vector<unsigned char>(15, 0);
  api.ints.clear();
  api.sidAnswers.clear();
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
    api.sidAnswers = {{C::TOKEN_INTEGRITY_LEVEL_INFO_CLASS, sid(16, {c.rid})}};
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
      {[](InMemoryAdvapi32& api) { api.sidAnswers.clear(); }, "GetTokenInformation(TokenIntegrityLevel) failed, error=87"},
      {[](InMemoryAdvapi32& api) { api.membershipFails = true; }, "CheckTokenMembership(Administrators) failed, error=87"},
  };
  for (const auto& c : cases) {
    InMemoryAdvapi32 api;
    api.sidAnswers = {{C::TOKEN_INTEGRITY_LEVEL_INFO_CLASS, sid(16, {0x3000})}};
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
    api.ints = {{C::TOKEN_ELEVATION_TYPE_INFO_CLASS, type}};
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
  api.ints = {{C::TOKEN_TYPE_INFO_CLASS, 1}};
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
