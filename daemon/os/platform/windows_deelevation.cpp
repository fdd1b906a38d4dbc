#include "daemon/os/platform/windows_deelevation.h"

#include "applib/logger/logger.h"
#include "daemon/os/platform/windows_launch.h"
#include "kernel/base/errors.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

namespace app::daemon::os::platform {

namespace fs = std::filesystem;
using C = TokenConstants;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("elevation");
  return logger;
}

std::string code(DeElevationAdvapi32& api) { return std::to_string(api.lastError()); }

void closeIfNotNull(DeElevationAdvapi32& api, Handle handle) {
  if (handle != 0) api.closeHandle(handle);
}

void localFreeIfNotNull(DeElevationAdvapi32& api, void* memory) {
  if (memory) api.localFree(memory);
}

void closeAll(DeElevationAdvapi32& api, const std::vector<Handle>& handles) {
  for (Handle handle : handles) closeIfNotNull(api, handle);
}

// A SID_AND_ATTRIBUTES record (TOKEN_MANDATORY_LABEL, TOKEN_OWNER, TOKEN_DEFAULT_DACL start with one
// pointer) in an 8-byte aligned block.
std::unique_ptr<uint64_t[]> pointerRecord(const void* pointer, uint32_t attributes, uint32_t size) {
  const uint32_t blockSize = std::max<uint32_t>(size, C::kSidAndAttributesSize);
  std::unique_ptr<uint64_t[]> block(new uint64_t[(blockSize + 7) / 8]());
  std::memcpy(block.get(), &pointer, sizeof pointer);
  std::memcpy(reinterpret_cast<unsigned char*>(block.get()) + sizeof(void*), &attributes, sizeof attributes);
  return block;
}

std::string windowsText(const fs::path& path) {
  std::string text = path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

}  // namespace

void ImpersonationHandles::close(DeElevationAdvapi32& api) {
  closeIfNotNull(api, processCreationToken);
  closeIfNotNull(api, stdioToken);
  closeAll(api, ownedHandles);
  processCreationToken = stdioToken = 0;
  ownedHandles.clear();
}

void StdioHandles::close(DeElevationAdvapi32& api) {
  closeIfNotNull(api, stdinHandle);
  closeIfNotNull(api, stdoutHandle);
  closeIfNotNull(api, stderrHandle);
  stdinHandle = stdoutHandle = stderrHandle = 0;
}

std::optional<Handle> DeElevationTokenFuncs::duplicateToken(DeElevationAdvapi32& api, Handle token, uint32_t access, int level,
                                                           int type, const std::string& label) {
  Handle result = 0;
  if (api.duplicateTokenEx(token, access, level, type, &result)) return result;
  log()->warn("De-elevation failed: DuplicateTokenEx(" + label + ") failed, error=" + code(api));
  return std::nullopt;
}

void* DeElevationTokenFuncs::convertStringSidToSid(DeElevationAdvapi32& api, const std::string& sddl) {
  void* sid = api.convertStringSidToSid(sddl);
  if (!sid) log()->error("De-elevation failed: ConvertStringSidToSid(" + sddl + ") failed, error=" + code(api));
  return sid;
}

void DeElevationTokenFuncs::logTokenDiagnosticsSafe(DeElevationAdvapi32& api, Handle token, const std::string& label) {
  try {
    log()->info("De-elevation token diagnostics [" + label + "]: " + TokenDiagnosticsFuncs::describeToken(api, token));
  } catch (const std::exception& failure) {
    log()->info("De-elevation token diagnostics [" + label + "] unavailable: " + failure.what());
  }
}

std::optional<Handle> DeElevationTokenFuncs::queryLinkedToken(DeElevationAdvapi32& api, Handle token) {
  Handle linked = 0;
  uint32_t returned = 0;
  if (!api.getTokenInformation(token, C::kTokenLinkedTokenInfoClass, &linked, sizeof linked, &returned)) {
    if (api.lastError() == C::kErrorNoSuchLogonSession) {
      log()->info(
          "No OS-provided linked token (error 1312, ERROR_NO_SUCH_LOGON_SESSION) — will manufacture a medium-integrity token. "
          "Typical of over-the-shoulder \"Run as administrator\" with another admin's credentials.");
    } else {
      log()->info("GetTokenInformation(TokenLinkedToken) failed, error=" + code(api) + " — will manufacture a medium-integrity token");
    }
    return std::nullopt;
  }
  if (linked == 0) {
    log()->info("Linked token is null (no UAC split token) — will manufacture a medium-integrity token");
    return std::nullopt;
  }
  const ScopedHandle closer{api, linked};
  logTokenDiagnosticsSafe(api, linked, "OS-provided linked token");
  const auto rid = TokenAttributes(api, linked).integrityRid();
  if (rid && *rid < C::kHighIntegrityRid) {
    return duplicateToken(api, linked, C::kSourceTokenAccess, C::kSecurityIdentification, C::kTokenPrimary, "linked token -> primary");
  }
  log()->info("Linked token is not below high integrity (" + TokenDiagnosticsFuncs::integrityLabel(rid) +
              ") — will manufacture a medium-integrity token");
  return std::nullopt;
}

bool DeElevationTokenFuncs::setIntegrityLevel(DeElevationAdvapi32& api, Handle token, const void* integritySid) {
  const uint32_t size = api.getLengthSid(integritySid) + C::kSidAndAttributesSize;
  const auto label = pointerRecord(integritySid, C::kSeGroupIntegrity, size);
  if (api.setTokenInformation(token, C::kTokenIntegrityLevelInfoClass, label.get(), size)) return true;
  log()->error("De-elevation failed: SetTokenInformation(TokenIntegrityLevel=medium) failed, error=" + code(api));
  return false;
}

bool DeElevationTokenFuncs::applyDefaultDacl(DeElevationAdvapi32& api, Handle token, const void* userSid) {
  void* system = convertStringSidToSid(api, C::kLocalSystemSid);
  if (!system) return false;
  struct Freer {
    DeElevationAdvapi32& api;
    void* sid;
    ~Freer() { localFreeIfNotNull(api, sid); }
  } freer{api, system};
  const uint32_t size = api.getLengthSid(userSid) + api.getLengthSid(system) + C::kAclHeaderSize + 2 * C::kAccessAllowedAceFixedSize;
  std::unique_ptr<uint64_t[]> acl(new uint64_t[(size + 7) / 8]());
  if (!api.initializeAcl(acl.get(), size, C::kAclRevision)) {
    log()->error("De-elevation failed: InitializeAcl() failed, error=" + code(api));
    return false;
  }
  if (!api.addAccessAllowedAce(acl.get(), C::kAclRevision, C::kGenericAll, userSid)) {
    log()->error("De-elevation failed: AddAccessAllowedAce(user) failed, error=" + code(api));
    return false;
  }
  if (!api.addAccessAllowedAce(acl.get(), C::kAclRevision, C::kGenericAll, system)) {
    log()->error("De-elevation failed: AddAccessAllowedAce(SYSTEM) failed, error=" + code(api));
    return false;
  }
  const auto record = pointerRecord(acl.get(), 0, sizeof(void*));
  if (!api.setTokenInformation(token, C::kTokenDefaultDaclInfoClass, record.get(), sizeof(void*))) {
    log()->error("De-elevation failed: SetTokenInformation(TokenDefaultDacl) failed, error=" + code(api));
    return false;
  }
  return true;
}

bool DeElevationTokenFuncs::applyUserOwnerAndDefaultDacl(DeElevationAdvapi32& api, Handle token) {
  const auto user = TokenAttributes(api, token).queryVariable(C::kTokenUserInfoClass);
  if (!user) {
    log()->error("De-elevation failed: could not read token user SID for owner/DACL");
    return false;
  }
  const void* userSid = user->firstSid();
  if (!userSid) {
    log()->error("De-elevation failed: token user SID is null");
    return false;
  }
  const auto owner = pointerRecord(userSid, 0, sizeof(void*));
  if (!api.setTokenInformation(token, C::kTokenOwnerInfoClass, owner.get(), sizeof(void*))) {
    log()->info("De-elevation: SetTokenInformation(TokenOwner) failed, error=" + code(api) + " (continuing)");
  }
  return applyDefaultDacl(api, token, userSid);
}

std::optional<Handle> DeElevationTokenFuncs::manufactureMediumToken(DeElevationAdvapi32& api, Handle processToken) {
  void* administrators = convertStringSidToSid(api, C::kBuiltinAdministratorsSid);
  if (!administrators) return std::nullopt;
  Handle restricted = 0;
  Handle medium = 0;
  void* mediumSid = nullptr;
  // Whatever was made here is released on the way out, the medium token too unless it is the result.
  const auto release = [&](bool keepMedium) {
    closeIfNotNull(api, restricted);
    localFreeIfNotNull(api, mediumSid);
    localFreeIfNotNull(api, administrators);
    if (!keepMedium) closeIfNotNull(api, medium);
  };
  try {
    if (!api.createRestrictedToken(processToken, C::kDisableMaxPrivilege, administrators, 0, &restricted)) {
      log()->error("De-elevation failed: CreateRestrictedToken() failed, error=" + code(api));
      restricted = 0;
      release(false);
      return std::nullopt;
    }
    const auto duplicated = duplicateToken(api, restricted, C::kSourceTokenAccess, C::kSecurityImpersonation, C::kTokenPrimary,
                                           "restricted token");
    medium = duplicated.value_or(0);
    if (medium == 0 || !(mediumSid = convertStringSidToSid(api, C::kMediumIntegritySid)) ||
        !setIntegrityLevel(api, medium, mediumSid) || !applyUserOwnerAndDefaultDacl(api, medium)) {
      release(false);
      return std::nullopt;
    }
    log()->info("De-elevation: manufactured a medium-integrity token from the elevated token (no OS-provided linked token)");
    logTokenDiagnosticsSafe(api, medium, "manufactured medium token");
    release(true);
    return medium;
  } catch (...) {
    release(false);
    throw;
  }
}

std::optional<ImpersonationHandles> DeElevationTokenFuncs::buildDeElevatedHandles(DeElevationAdvapi32& api, Handle source,
                                                                                  std::vector<Handle> owned) {
  Handle creation = 0;
  Handle stdio = 0;
  const auto fail = [&] {
    closeIfNotNull(api, creation);
    closeIfNotNull(api, stdio);
    closeIfNotNull(api, source);
    closeAll(api, owned);
    return std::optional<ImpersonationHandles>();
  };
  try {
    creation = duplicateToken(api, source, C::kProcessCreationTokenAccess, C::kSecurityImpersonation, C::kTokenPrimary,
                              "source -> process creation token")
                   .value_or(0);
    if (creation == 0) return fail();
    const auto rid = TokenAttributes(api, creation).integrityRid();
    if (rid && *rid >= C::kHighIntegrityRid) {
      log()->error("De-elevation failed: token is still high integrity (" + TokenDiagnosticsFuncs::integrityLabel(rid) + ")");
      return fail();
    }
    stdio = duplicateToken(api, source, C::kStdioTokenAccess, C::kSecurityImpersonation, C::kTokenImpersonation,
                           "source -> stdio impersonation token")
                .value_or(0);
    if (stdio == 0) return fail();
  } catch (...) {
    fail();
    throw;
  }
  owned.push_back(source);
  return ImpersonationHandles{creation, stdio, std::move(owned)};
}

std::optional<ImpersonationHandles> DeElevationTokenFuncs::openTokenHandles(DeElevationAdvapi32& api) {
  Handle own = 0;
  if (!api.openProcessToken(api.getCurrentProcess(), C::kOwnTokenAccess, &own)) {
    log()->error("De-elevation failed: OpenProcessToken(current) failed, error=" + code(api));
    return std::nullopt;
  }
  try {
    logTokenDiagnosticsSafe(api, own, "current process token");
    auto source = queryLinkedToken(api, own);
    if (!source) source = manufactureMediumToken(api, own);
    if (!source) {
      log()->error("De-elevation failed: could not obtain or manufacture a non-elevated token");
      closeIfNotNull(api, own);
      return std::nullopt;
    }
    return buildDeElevatedHandles(api, *source, {own});
  } catch (...) {
    closeIfNotNull(api, own);
    throw;
  }
}

std::optional<StdioHandles> WindowsDeElevation::openStdioHandles(DeElevationAdvapi32& api, DeElevatedLaunchApi& launch,
                                                                 Handle impersonationToken, const DeElevatedLaunch& description) {
  using L = DeElevatedLaunchApi;
  if (!description.standardOutput) {
    throw quill::util::IllegalStateException("stdout must be redirected to a file for de-elevated launch (got a pipe)");
  }
  if (!description.standardError) {
    throw quill::util::IllegalStateException("stderr must be redirected to a file for de-elevated launch (got a pipe)");
  }
  if (!api.impersonateLoggedOnUser(impersonationToken)) {
    log()->error("De-elevation failed: ImpersonateLoggedOnUser() failed, error=" + code(api));
    return std::nullopt;
  }
  StdioHandles handles;
  const auto open = [&](const std::string& path, uint32_t access, uint32_t share, uint32_t disposition) {
    const Handle handle = launch.createFile(path, access, share, disposition, L::kFileAttributeNormal);
    if (handle == 0 || handle == L::kInvalidHandleValue) {
      throw quill::util::IllegalStateException("CreateFile failed for " + path + ", error=" + code(api));
    }
    return handle;
  };
  const auto revert = [&] {
    if (api.revertToSelf()) return true;
    log()->error("De-elevation failed: RevertToSelf() failed, error=" + code(api));
    return false;
  };
  try {
    handles.stdinHandle = open("NUL", L::kGenericRead, 0, L::kOpenExisting);
    const uint32_t share = L::kFileShareRead | L::kFileShareWrite;
    handles.stdoutHandle = open(windowsText(*description.standardOutput), L::kFileAppendData, share, L::kOpenAlways);
    handles.stderrHandle = open(windowsText(*description.standardError), L::kFileAppendData, share, L::kOpenAlways);
  } catch (const std::exception& failure) {
    handles.close(api);
    log()->error(std::string("De-elevation failed: ") + failure.what());
    revert();
    return std::nullopt;
  }
  if (!revert()) {
    handles.close(api);
    return std::nullopt;
  }
  return handles;
}

std::string WindowsDeElevation::applicationName(const std::string& executable, const fs::path& currentDirectory) {
  std::string text = WindowsLaunchFuncs::normalizeSeparators(executable);
  const bool absolute = (text.size() >= 3 && text[1] == ':' && text[2] == '\\') || text.rfind("\\\\", 0) == 0;
  if (!absolute) text = WindowsLaunchFuncs::normalizeSeparators(windowsText(currentDirectory)) + "\\" + text;
  const bool unc = text.rfind("\\\\", 0) == 0;
  std::vector<std::string> parts;
  std::istringstream segments(text.substr(unc ? 2 : 0));
  for (std::string segment; std::getline(segments, segment, '\\');) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (parts.size() > 1) parts.pop_back();
      continue;
    }
    parts.push_back(segment);
  }
  std::string normalized = unc ? "\\\\" : "";
  for (size_t i = 0; i < parts.size(); ++i) normalized += (i ? "\\" : "") + parts[i];
  if (!unc && parts.size() == 1) normalized += "\\";
  return normalized;
}

std::optional<DeElevatedChild> WindowsDeElevation::startDeElevated(DeElevationAdvapi32& api, DeElevatedLaunchApi& launch,
                                                                   const DeElevatedLaunch& description, const fs::path& currentDirectory) {
  using L = DeElevatedLaunchApi;
  log()->info("Preparing to launch a de-elevated process");
  const std::string commandLine = WindowsLaunchFuncs::buildCommandLine(description.command);
  if (description.command.empty()) {
    log()->error("De-elevation failed: cannot get executable from the ProcessBuilder, command=");
    return std::nullopt;
  }
  const std::string application = applicationName(description.command.front(), currentDirectory);
  auto tokens = DeElevationTokenFuncs::openTokenHandles(api);
  if (!tokens) {
    log()->error("De-elevation failed: failed to open token handles");
    return std::nullopt;
  }
  std::optional<StdioHandles> stdio;
  try {
    stdio = openStdioHandles(api, launch, tokens->stdioToken, description);
    if (!stdio) {
      log()->error("De-elevation failed: failed to open stdio handles");
      tokens->close(api);
      return std::nullopt;
    }
    const L::StartupInfo startup{L::kStartfUsestdhandles, stdio->stdinHandle, stdio->stdoutHandle, stdio->stderrHandle};
    const std::optional<std::string> directory =
        description.workingDirectory ? std::optional(windowsText(*description.workingDirectory)) : std::nullopt;
    log()->info("Spawning non-elevated process (applicationName=" + application + ", cmdLine=" + commandLine +
                ", currentDirectory=" + directory.value_or("null") + ")");
    const auto environment = WindowsLaunchFuncs::deElevatedEnvironment(description.environment);
    if (environment.droppedCompatLayer) {
      log()->info("Dropped inherited __COMPAT_LAYER=" + *environment.droppedCompatLayer + " from the de-elevated child's environment");
    }
    L::ProcessInformation information;
    if (!launch.createProcessWithToken(tokens->processCreationToken, L::kLogonWithProfile, application, commandLine,
                                       L::kCreateUnicodeEnvironment, WindowsLaunchFuncs::buildEnvironmentBlock(environment.entries),
                                       directory, startup, &information)) {
      log()->error("De-elevation failed: CreateProcessWithTokenW() failed, error=" + code(api));
      stdio->close(api);
      tokens->close(api);
      return std::nullopt;
    }
    closeIfNotNull(api, information.thread);
    log()->info("Successfully de-elevated: spawned non-elevated process (PID=" + std::to_string(information.processId) + ")");
    stdio->close(api);
    tokens->close(api);
    return DeElevatedChild{information.processId, information.process};
  } catch (...) {
    if (stdio) stdio->close(api);
    tokens->close(api);
    throw;
  }
}

int32_t WindowsDeElevation::awaitExit(DeElevationAdvapi32& api, DeElevatedLaunchApi& launch, Handle process) {
  const ScopedHandle closer{api, process};
  if (launch.waitForSingleObject(process, DeElevatedLaunchApi::kInfinite) == DeElevatedLaunchApi::kWaitFailed) {
    throw quill::util::IllegalStateException("WaitForSingleObject failed, error=" + code(api));
  }
  uint32_t exitCode = 0;
  if (!launch.getExitCodeProcess(process, &exitCode)) {
    throw quill::util::IllegalStateException("GetExitCodeProcess failed, error=" + code(api));
  }
  return static_cast<int32_t>(exitCode);
}

#if !defined(_WIN32)
NativeWindows nativeWindows() { throw quill::util::UnsupportedOperationException("advapi32 exists on Windows only"); }
#endif

}  // namespace app::daemon::os::platform
