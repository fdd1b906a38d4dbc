#pragma once
// The de-elevated start of the daemon on Windows, from the launcher's own token alone: the source
// token is the OS-provided linked token when it is below high integrity, else a medium-integrity
// token made from the elevated one (Administrators deny-only, privileges stripped, medium label, the
// user as owner, a default access list for the user and SYSTEM). From it come a primary token to create
// the child with and an impersonation token to open its standard-stream files under.

#include "daemon/os/platform/windows_token.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::os::platform {

struct ImpersonationHandles {
  Handle processCreationToken = 0;
  Handle stdioToken = 0;
  std::vector<Handle> ownedHandles;  // the launcher's own token, then the source token
  // The two tokens, then the owned handles in order.
  void close(DeElevationAdvapi32& api);
};

struct DeElevationTokenFuncs {
  static std::optional<Handle> duplicateToken(DeElevationAdvapi32& api, Handle token, uint32_t access, int level, int type,
                                              const std::string& label);
  static void* convertStringSidToSid(DeElevationAdvapi32& api, const std::string& sddl);
  static void logTokenDiagnosticsSafe(DeElevationAdvapi32& api, Handle token, const std::string& label);
  static std::optional<ImpersonationHandles> openTokenHandles(DeElevationAdvapi32& api);
  static std::optional<Handle> queryLinkedToken(DeElevationAdvapi32& api, Handle token);
  static std::optional<Handle> manufactureMediumToken(DeElevationAdvapi32& api, Handle processToken);
  static bool setIntegrityLevel(DeElevationAdvapi32& api, Handle token, const void* integritySid);
  static bool applyUserOwnerAndDefaultDacl(DeElevationAdvapi32& api, Handle token);
  static bool applyDefaultDacl(DeElevationAdvapi32& api, Handle token, const void* userSid);
  static std::optional<ImpersonationHandles> buildDeElevatedHandles(DeElevationAdvapi32& api, Handle source,
                                                                    std::vector<Handle> owned);
};

// The kernel32 and advapi32 calls that start the child and wait for it.
class DeElevatedLaunchApi {
 public:
  static constexpr uint32_t kGenericRead = 0x80000000;
  static constexpr uint32_t kFileAppendData = 0x0004;
  static constexpr uint32_t kFileShareRead = 0x1;
  static constexpr uint32_t kFileShareWrite = 0x2;
  static constexpr uint32_t kOpenExisting = 3;
  static constexpr uint32_t kOpenAlways = 4;
  static constexpr uint32_t kFileAttributeNormal = 0x80;
  static constexpr uint32_t kLogonWithProfile = 1;
  static constexpr uint32_t kCreateUnicodeEnvironment = 0x400;
  static constexpr uint32_t kStartfUsestdhandles = 0x100;
  static constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
  static constexpr uint32_t kInfinite = 0xFFFFFFFF;
  static constexpr Handle kInvalidHandleValue = static_cast<Handle>(-1);

  struct StartupInfo {
    uint32_t flags = 0;
    Handle stdInput = 0;
    Handle stdOutput = 0;
    Handle stdError = 0;
  };
  struct ProcessInformation {
    Handle process = 0;
    Handle thread = 0;
    uint32_t processId = 0;
  };

  virtual ~DeElevatedLaunchApi() = default;
  // CreateFileW with an inheritable handle; 0 or INVALID_HANDLE_VALUE on failure.
  virtual Handle createFile(const std::string& path, uint32_t access, uint32_t share, uint32_t disposition, uint32_t attributes) = 0;
  virtual bool createProcessWithToken(Handle token, uint32_t logonFlags, const std::string& applicationName,
                                      const std::string& commandLine, uint32_t creationFlags, const std::string& environmentBlock,
                                      const std::optional<std::string>& currentDirectory, const StartupInfo& startup,
                                      ProcessInformation* information) = 0;
  // CreateProcessW with the launcher's own token; the child inherits the standard handles of
  // `startup` and no other handle (where the system cannot limit it so, every inheritable handle).
  virtual bool createProcess(const std::string& applicationName, const std::string& commandLine, uint32_t creationFlags,
                             const std::string& environmentBlock, const std::optional<std::string>& currentDirectory,
                             const StartupInfo& startup, ProcessInformation* information) = 0;
  // CreatePipe whose read end is inheritable and whose write end is not.
  virtual bool createPipe(Handle* readEnd, Handle* writeEnd) = 0;
  virtual uint32_t waitForSingleObject(Handle handle, uint32_t milliseconds) = 0;
  virtual bool getExitCodeProcess(Handle process, uint32_t* code) = 0;
};

struct DeElevatedLaunch {
  std::vector<std::string> command;
  std::optional<std::filesystem::path> workingDirectory;
  std::map<std::string, std::string> environment;
  // Output and errors must go to files (appended); none stands for a pipe or inheritance.
  std::optional<std::filesystem::path> standardOutput;
  std::optional<std::filesystem::path> standardError;
};

struct StdioHandles {
  Handle stdinHandle = 0;
  Handle stdoutHandle = 0;
  Handle stderrHandle = 0;
  void close(DeElevationAdvapi32& api);
};

struct DeElevatedChild {
  uint32_t pid = 0;
  Handle process = 0;
};

// advapi32 and kernel32 themselves (windows_native.cpp); UnsupportedOperationException elsewhere.
struct NativeWindows {
  std::shared_ptr<DeElevationAdvapi32> advapi32;
  std::shared_ptr<DeElevatedLaunchApi> launch;
};
NativeWindows nativeWindows();

struct WindowsDeElevation {
  // Invalid-state failures for output or errors not going to a file; none (logged) for a failed call.
  static std::optional<StdioHandles> openStdioHandles(DeElevationAdvapi32& api, DeElevatedLaunchApi& launch,
                                                      Handle impersonationToken, const DeElevatedLaunch& description);
  static std::optional<DeElevatedChild> startDeElevated(DeElevationAdvapi32& api, DeElevatedLaunchApi& launch,
                                                        const DeElevatedLaunch& description, const std::filesystem::path& currentDirectory);
  // Waits for the child and answers its exit code; the process handle is closed on every way out.
  static int32_t awaitExit(DeElevationAdvapi32& api, DeElevatedLaunchApi& launch, Handle process);
  // The first element as a Windows path, normalised and made absolute against `currentDirectory`.
  static std::string applicationName(const std::string& executable, const std::filesystem::path& currentDirectory);
};

}  // namespace app::daemon::os::platform
