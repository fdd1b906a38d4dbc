#include "daemon/os/platform/windows_token.h"

#include "kernel/base/errors.h"

#include <cstdio>
#include <cstring>
#include <ostream>

namespace app::daemon::os::platform {

using C = TokenConstants;

namespace {

uint32_t readU32(const unsigned char* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

std::string hex(const char* format, uint32_t a, uint32_t b = 0) {
  char text[32];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

std::string tokenTypeLabel(std::optional<int32_t> value) {
  if (value == 1) return "Primary(1)";
  if (value == 2) return "Impersonation(2)";
  return "unknown";
}

std::string impersonationLevelLabel(std::optional<int32_t> value) {
  static const char* labels[] = {"Anonymous(0)", "Identification(1)", "Impersonation(2)", "Delegation(3)"};
  if (value && *value >= 0 && *value <= 3) return labels[*value];
  return "n/a";
}

std::string elevationTypeLabel(std::optional<int32_t> value) {
  static const char* labels[] = {"Default(1)", "Full(2)", "Limited(3)"};
  if (value && *value >= 1 && *value <= 3) return labels[*value - 1];
  return "unknown";
}

std::string errorText(DeElevationAdvapi32& api) { return "error=" + std::to_string(api.lastError()); }

}  // namespace

const void* TokenInfoBuffer::firstSid() const {
  if (size_ < sizeof(void*)) return nullptr;
  const void* sid;
  std::memcpy(&sid, bytes(), sizeof sid);
  return sid;
}

std::optional<int32_t> TokenAttributes::queryInt(int infoClass) const {
  int32_t value = 0;
  uint32_t returned = 0;
  if (!api_.getTokenInformation(token_, infoClass, &value, sizeof value, &returned)) return std::nullopt;
  return value;
}

std::optional<TokenInfoBuffer> TokenAttributes::queryVariable(int infoClass) const {
  uint32_t needed = 0;
  api_.getTokenInformation(token_, infoClass, nullptr, 0, &needed);
  if (needed < 1) return std::nullopt;
  TokenInfoBuffer buffer(needed);
  if (!api_.getTokenInformation(token_, infoClass, buffer.data(), needed, &needed)) return std::nullopt;
  return buffer;
}

std::optional<uint32_t> TokenAttributes::integrityRid() const {
  const auto buffer = queryVariable(C::kTokenIntegrityLevelInfoClass);
  if (!buffer || !buffer->firstSid()) return std::nullopt;
  return TokenInfoFuncs::sidIntegrityRid(buffer->firstSid());
}

std::optional<std::string> TokenAttributes::userSid() const {
  const auto buffer = queryVariable(C::kTokenUserInfoClass);
  if (!buffer || !buffer->firstSid()) return std::nullopt;
  return api_.convertSidToStringSid(buffer->firstSid());
}

std::optional<std::string> TokenAttributes::logonSessionId() const {
  const auto buffer = queryVariable(C::kTokenStatisticsInfoClass);
  if (!buffer || buffer->size() < 16) return std::nullopt;
  return hex("0x%08x%08x", readU32(buffer->bytes() + 12), readU32(buffer->bytes() + 8));
}

std::optional<uint32_t> TokenInfoFuncs::sidIntegrityRid(const void* sid) {
  const auto* bytes = static_cast<const unsigned char*>(sid);
  const int count = bytes[1];
  if (count < 1) return std::nullopt;
  return readU32(bytes + 4 + 4 * count);
}

std::string TokenDiagnosticsFuncs::integrityLabel(std::optional<uint32_t> rid) {
  if (!rid) return "unknown";
  switch (*rid) {
    case 0x0000: return "Untrusted(0x0)";
    case 0x1000: return "Low(0x1000)";
    case 0x2000: return "Medium(0x2000)";
    case 0x2100: return "MediumPlus(0x2100)";
    case 0x3000: return "High(0x3000)";
    case 0x4000: return "System(0x4000)";
    default: return hex("0x%04x", *rid);
  }
}

std::string TokenDiagnosticsFuncs::describeToken(DeElevationAdvapi32& api, Handle token) {
  const TokenAttributes attributes(api, token);
  const auto elevated = attributes.queryInt(C::kTokenElevationInfoClass);
  const auto session = attributes.queryInt(C::kTokenSessionIdInfoClass);
  return "type=" + tokenTypeLabel(attributes.queryInt(C::kTokenTypeInfoClass)) +
         ", impersonationLevel=" + impersonationLevelLabel(attributes.queryInt(C::kTokenImpersonationLevelInfoClass)) +
         ", elevationType=" + elevationTypeLabel(attributes.queryInt(C::kTokenElevationTypeInfoClass)) +
         ", elevated=" + (elevated ? (*elevated ? "true" : "false") : "null") +
         ", integrity=" + integrityLabel(attributes.integrityRid()) +
         ", tsSessionId=" + (session ? std::to_string(*session) : "null") +
         ", userSid=" + attributes.userSid().value_or("null") +
         ", logonSessionId=" + attributes.logonSessionId().value_or("null");
}

void WindowsTokenStateFuncs::throwOpenFailure(DeElevationAdvapi32& api) {
  throw quill::util::IllegalStateException("OpenProcessToken(current) failed, " + errorText(api));
}

bool WindowsTokenStateFuncs::isAdministratorsEnabled(DeElevationAdvapi32& api) {
  void* sid = api.convertStringSidToSid(C::kBuiltinAdministratorsSid);
  if (!sid) throw quill::util::IllegalStateException("ConvertStringSidToSid(S-1-5-32-544) failed, " + errorText(api));
  int32_t member = 0;
  const bool checked = api.checkTokenMembership(0, sid, &member);
  const std::string failure = checked ? "" : "CheckTokenMembership(Administrators) failed, " + errorText(api);
  api.localFree(sid);
  if (!checked) throw quill::util::IllegalStateException(failure);
  return member != 0;
}

WindowsTokenState WindowsTokenState::ofCurrentProcess(DeElevationAdvapi32& api) {
  const uint32_t rid = WindowsTokenStateFuncs::withCurrentProcessToken(api, C::kTokenQuery, [&](Handle token) {
    const auto value = TokenAttributes(api, token).integrityRid();
    if (!value) throw quill::util::IllegalStateException("GetTokenInformation(TokenIntegrityLevel) failed, " + errorText(api));
    return *value;
  });
  return WindowsTokenState{rid, WindowsTokenStateFuncs::isAdministratorsEnabled(api)};
}

std::string WindowsTokenStateFuncs::describeCurrentProcessTokenSafe(DeElevationAdvapi32& api) {
  try {
    const std::string description = withCurrentProcessToken(
        api, C::kTokenQuery, [&](Handle token) { return TokenDiagnosticsFuncs::describeToken(api, token); });
    return "Current process token: " + description +
           ", administratorsEnabled=" + (isAdministratorsEnabled(api) ? "true" : "false");
  } catch (const std::exception& failure) {
    return std::string("Current process token diagnostics unavailable: ") + failure.what();
  }
}

bool ElevatedOnlyAccountDetection::isElevatedOnlyWindowsAccount(DeElevationAdvapi32& api, std::ostream& err) {
  return WindowsTokenStateFuncs::withCurrentProcessToken(api, C::kTokenQuery, [&](Handle token) {
    const auto type = TokenAttributes(api, token).queryInt(C::kTokenElevationTypeInfoClass);
    if (!type) {
      err << "Failed to query Windows token elevation type: GetTokenInformation() failed, " << errorText(api) << std::endl;
      return false;
    }
    return *type == C::kTokenElevationTypeDefault;
  });
}

}  // namespace app::daemon::os::platform
