#pragma once
// The desktop contracts the daemon's start-up picks one implementation of per operating system: the
// velmora:// scheme registration and opening a URI with the desktop (the sign-in's browser); and the
// command-line launcher shared by Linux and macOS, which turns every failure into one diagnostic.

#include "applib/uri/uri.h"
#include "daemon/os/process/command_runner.h"
#include "kernel/runtime/fwd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::os {

// A failed native call: "0x<8 lower-case hex digits of the code> <call>[ <details>]". The code is
// read when the failure is made (errno here; the thread's last error on Windows), or given.
class LastNativeErrorException : public quill::util::Error {
 public:
  LastNativeErrorException(std::string callName, std::optional<std::string> details = std::nullopt);
  LastNativeErrorException(int32_t errorCode, std::string callName, std::optional<std::string> details = std::nullopt);
  int32_t errorCode;
  std::string callName;
  std::optional<std::string> details;
  static std::string messageOf(int32_t errorCode, const std::string& callName, const std::optional<std::string>& details);
};

}  // namespace app::daemon::os

namespace app::daemon::os::desktop {

using app::uri::Uri;

class SystemUriSchemeHandler {
 public:
  virtual ~SystemUriSchemeHandler() = default;
  // The command that hands a link to the application manager installed at `location`.
  virtual std::vector<std::string> appUriHandlerCommand(const std::filesystem::path& location, const std::string& uri) const = 0;
  // Registers the scheme; `scope` may hold background work (only macOS starts any).
  virtual quill::runtime::Task<void> registerSystemUriSchemeHandler(quill::runtime::Scope scope) const = 0;
};

class SystemUriLauncher {
 public:
  virtual ~SystemUriLauncher() = default;
  virtual quill::runtime::Task<void> openUri(Uri uri) const = 0;
};

struct CommandLineUriLauncher {
  // Runs the command with the URI's ASCII form appended; a start or run failure, or a non-zero exit,
  // becomes the IOException of throwWithDiagnostic. Cancellation passes unchanged.
  static quill::runtime::Task<void> openUri(std::vector<std::string> command, Uri uri,
                                            app::daemon::os::process::CommandRunner::Configure adjust = {});
  // "Failed to open URI <loggable>[. Exit code: <n>][. Standard out/err:\n<formatted>]"
  [[noreturn]] static void throwWithDiagnostic(const Uri& uri, const std::string& output, std::exception_ptr outputReadError,
                                               std::optional<int32_t> exitCode, std::exception_ptr cause);
  // Every line prefixed with "> "; none for blank text.
  static std::optional<std::string> formatOutput(const std::string& text);
};

// The start-up step: unless the switch is off, registers the scheme, logging a failure and going on.
quill::runtime::Task<void> registerUriSchemeAtStartup(const SystemUriSchemeHandler& handler, bool switchedOn,
                                                      quill::runtime::Scope scope);

}  // namespace app::daemon::os::desktop
