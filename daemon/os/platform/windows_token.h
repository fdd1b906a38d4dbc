#pragma once
// Reading Windows access tokens for the privilege check and the de-elevated start: the advapi32 and
// kernel32 calls behind one small interface, and the portable logic over the answers' byte layouts
// (SID_AND_ATTRIBUTES pointers, SID sub-authorities, TOKEN_STATISTICS), the elevation state of the
// current process and the one-line token description.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace app::daemon::os::platform {

using Handle = uintptr_t;  // 0 is the absent handle

struct TokenConstants {
  static constexpr uint32_t kTokenDuplicate = 0x0002;
  static constexpr uint32_t kTokenQuery = 0x0008;
  static constexpr int kTokenUserInfoClass = 1;
  static constexpr int kTokenTypeInfoClass = 8;
  static constexpr int kTokenImpersonationLevelInfoClass = 9;
  static constexpr int kTokenStatisticsInfoClass = 10;
  static constexpr int kTokenSessionIdInfoClass = 12;
  static constexpr int kTokenElevationTypeInfoClass = 18;
  static constexpr int kTokenElevationInfoClass = 20;
  static constexpr int kTokenIntegrityLevelInfoClass = 25;
  static constexpr uint32_t kHighIntegrityRid = 0x3000;
  static constexpr const char* kBuiltinAdministratorsSid = "S-1-5-32-544";
  static constexpr int32_t kTokenElevationTypeDefault = 1;
  static constexpr uint32_t kErrorInsufficientBuffer = 122;
  static constexpr uint32_t kErrorNoSuchLogonSession = 1312;
  static constexpr uint32_t kTokenImpersonate = 0x0004;
  static constexpr uint32_t kOwnTokenAccess = 0x000A;  // duplicate and query
  static constexpr uint32_t kSourceTokenAccess = 0x018F;
  static constexpr uint32_t kProcessCreationTokenAccess = 0x018B;
  static constexpr uint32_t kStdioTokenAccess = 0x000C;
  static constexpr int kSecurityIdentification = 1;
  static constexpr int kSecurityImpersonation = 2;
  static constexpr int kTokenPrimary = 1;
  static constexpr int kTokenImpersonation = 2;
  static constexpr int kTokenOwnerInfoClass = 4;
  static constexpr int kTokenDefaultDaclInfoClass = 6;
  static constexpr int kTokenLinkedTokenInfoClass = 19;
  static constexpr const char* kMediumIntegritySid = "S-1-16-8192";
  static constexpr const char* kLocalSystemSid = "S-1-5-18";
  static constexpr uint32_t kSeGroupIntegrity = 0x20;
  static constexpr uint32_t kDisableMaxPrivilege = 0x1;
  static constexpr uint32_t kAclRevision = 2;
  static constexpr uint32_t kGenericAll = 0x10000000;
  static constexpr uint32_t kAclHeaderSize = 8;
  static constexpr uint32_t kAccessAllowedAceFixedSize = 8;
  static constexpr uint32_t kSidAndAttributesSize = 2 * sizeof(void*);
};

// The calls, with Win32 meaning: false or none is a failed call whose code lastError() then gives.
class DeElevationAdvapi32 {
 public:
  virtual ~DeElevationAdvapi32() = default;
  virtual Handle getCurrentProcess() = 0;
  virtual bool openProcessToken(Handle process, uint32_t desiredAccess, Handle* token) = 0;
  virtual bool getTokenInformation(Handle token, int infoClass, void* buffer, uint32_t length, uint32_t* returnLength) = 0;
  // ConvertSidToStringSidW, with the text that Windows allocates already released.
  virtual std::optional<std::string> convertSidToStringSid(const void* sid) = 0;
  // ConvertStringSidToSidW; the SID is released with localFree.
  virtual void* convertStringSidToSid(const std::string& sddl) = 0;
  virtual bool checkTokenMembership(Handle token, const void* sid, int32_t* isMember) = 0;
  virtual void localFree(void* memory) = 0;
  virtual bool closeHandle(Handle handle) = 0;
  virtual uint32_t lastError() = 0;
  // The calls of the de-elevated start.
  virtual bool duplicateTokenEx(Handle token, uint32_t desiredAccess, int impersonationLevel, int tokenType, Handle* result) = 0;
  // CreateRestrictedToken with one SID_AND_ATTRIBUTES to disable and nothing else.
  virtual bool createRestrictedToken(Handle token, uint32_t flags, const void* sidToDisable, uint32_t attributes, Handle* result) = 0;
  virtual uint32_t getLengthSid(const void* sid) = 0;
  virtual bool setTokenInformation(Handle token, int infoClass, const void* buffer, uint32_t length) = 0;
  virtual bool initializeAcl(void* acl, uint32_t length, uint32_t revision) = 0;
  virtual bool addAccessAllowedAce(void* acl, uint32_t revision, uint32_t accessMask, const void* sid) = 0;
  virtual bool impersonateLoggedOnUser(Handle token) = 0;
  virtual bool revertToSelf() = 0;
};

// Closes a handle (when there is one) through `Api::closeHandle` at the end of its scope, or earlier
// on reset.
template <class Api>
class ScopedHandle {
 public:
  ScopedHandle(Api& api, Handle handle) : api_(api), handle_(handle) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { reset(); }

  explicit operator bool() const { return handle_ != 0; }
  Handle get() const { return handle_; }
  void reset() {
    if (handle_) api_.closeHandle(std::exchange(handle_, 0));
  }

 private:
  Api& api_;
  Handle handle_;
};

// One variable-length answer of GetTokenInformation, in a block it owns (8-byte aligned).
class TokenInfoBuffer {
 public:
  explicit TokenInfoBuffer(uint32_t size) : size_(size), block_(new uint64_t[(size + 7) / 8]()) {}
  void* data() { return block_.get(); }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(block_.get()); }
  uint32_t size() const { return size_; }
  // The pointer at offset 0: the SID of the leading SID_AND_ATTRIBUTES (TokenUser, TokenIntegrityLevel).
  const void* firstSid() const;

 private:
  uint32_t size_;
  std::unique_ptr<uint64_t[]> block_;
};

class TokenAttributes {
 public:
  TokenAttributes(DeElevationAdvapi32& api, Handle token) : api_(api), token_(token) {}
  std::optional<int32_t> queryInt(int infoClass) const;
  std::optional<TokenInfoBuffer> queryVariable(int infoClass) const;
  std::optional<uint32_t> integrityRid() const;
  std::optional<std::string> userSid() const;
  // "0x" and the AuthenticationId's high then low half, eight hexadecimal digits each.
  std::optional<std::string> logonSessionId() const;

 private:
  DeElevationAdvapi32& api_;
  Handle token_;
};

struct TokenInfoFuncs {
  // The last sub-authority of a SID; none for a SID without sub-authorities.
  static std::optional<uint32_t> sidIntegrityRid(const void* sid);
};

struct TokenDiagnosticsFuncs {
  static std::string integrityLabel(std::optional<uint32_t> rid);
  // "type=.., impersonationLevel=.., elevationType=.., elevated=.., integrity=.., tsSessionId=..,
  // userSid=.., logonSessionId=.."
  static std::string describeToken(DeElevationAdvapi32& api, Handle token);
};

struct WindowsTokenState {
  uint32_t integrityRid = 0;
  bool administratorsEnabled = false;
  bool isElevated() const { return integrityRid >= TokenConstants::kHighIntegrityRid || administratorsEnabled; }
  bool operator==(const WindowsTokenState&) const = default;
  // Raises IllegalStateException when the integrity level or the membership cannot be read.
  static WindowsTokenState ofCurrentProcess(DeElevationAdvapi32& api);
};

struct WindowsTokenStateFuncs {
  // Opens the current process's token, runs `block` on it and closes it, also when `block` fails.
  template <class F>
  static auto withCurrentProcessToken(DeElevationAdvapi32& api, uint32_t access, F&& block) {
    Handle token = 0;
    if (!api.openProcessToken(api.getCurrentProcess(), access, &token)) throwOpenFailure(api);
    const ScopedHandle closer{api, token};
    return block(token);
  }
  static bool isAdministratorsEnabled(DeElevationAdvapi32& api);
  // "Current process token: <description>, administratorsEnabled=<bool>", or the unavailable text.
  static std::string describeCurrentProcessTokenSafe(DeElevationAdvapi32& api);
  [[noreturn]] static void throwOpenFailure(DeElevationAdvapi32& api);
};

struct ElevatedOnlyAccountDetection {
  // The token's elevation type is Default (no linked token); a failed query writes its line and is false.
  static bool isElevatedOnlyWindowsAccount(DeElevationAdvapi32& api, std::ostream& err);
};

}  // namespace app::daemon::os::platform
