#pragma once
// The short-lived modes beside the launcher: `--version`, `handleUri <link>` (hands a velmora:// link
// to the running daemon) and `sshAskpass <session> <prompt...>` (asks the daemon for OpenSSH's answer).

#include <optional>
#include <string>
#include <vector>

namespace app::daemon::launcher {

struct VersionFuncs {
  static constexpr const char* VERSION_LAUNCH_ARG = "--version";
  // Prints the version line; ends the process with 92 for any other list than the one flag.
  static void versionMain(const std::vector<std::string>& args);
};

struct HandleUri {
  static constexpr const char* HANDLE_URI_LAUNCH_ARG = "handleUri";
  [[noreturn]] static void handleUriMain(const std::vector<std::string>& args);
  // {"uri": "<link as a JSON string>"}
  static std::string requestBody(const std::string& link);
  // The loggable form of a link (scheme, host, port and path); none when the text is no URI or that
  // form is none (an opaque link).
  static std::optional<std::string> loggableForm(const std::string& link);
};

struct SshAskpass {
  static constexpr const char* SSH_ASKPASS_LAUNCH_ARG = "sshAskpass";
  [[noreturn]] static void sshAskpassMain(const std::vector<std::string>& args);
  // {"sessionId":..,"prompt":..}, compact.
  static std::string requestBody(const std::string& sessionId, const std::string& prompt);
};

// Lets other processes take the foreground (user32 on Windows); elsewhere nothing is loaded or called.
void allowOtherWindowActivations();

}  // namespace app::daemon::launcher
