#pragma once
// Starting a deployment in a remote shell: the remote command of the POSIX bootstrap, the deploy script
// with the deployer's variables in front, its printf encoding for the trip through the channel, and the
// writes to the `ssh` process in command mode and interactive mode.

#include "applib/logger/logger.h"
#include "daemon/openssh/ssh_error.h"
#include "daemon/sshdeploy/deploy_scripts.h"
#include "kernel/runtime/fwd.h"

#include <string>
#include <utility>
#include <vector>

namespace app::daemon::ssh::deploy {

// The deploy script's variables in the deployer's order (PowerShell assigns them in that order; the
// POSIX form sorts them).
using DeployVariables = std::vector<std::pair<std::string, std::string>>;

struct DeployCommandsUtil {
  static constexpr size_t kChunkUnits = 1000;

  static std::vector<std::string> getPosixBootstrapCommand(bool interactive, const DeployScriptSet& deployScripts);
  static std::string prepareDeployScript(const DeployVariables& variablesToSet, const DeployScriptSet& deployScripts);
  static std::string encodeUtf8ToPrintfFormat(std::string_view text);
  // Pieces of at most 1,000 UTF-16 code units, each encoded on its own line; a character outside the
  // Basic Multilingual Plane is never split between two pieces.
  static std::string encodeUtf8ToPrintfFormatChunked(std::string_view text);
  static void appendByteAsPrintfFormat(uint8_t byte, std::string& out);
  // The text that command mode writes, in one piece.
  static std::string commandModeText(bool isWindows, const DeployVariables& variablesToSet, const DeployScriptSet& deployScripts);
  // What interactive mode types into a Windows login shell.
  static std::string windowsBootstrapStart(bool isCmd, const DeployScriptSet& deployScripts);

  static void deployInCommandMode(bool isWindows, app::ssh::SshProcess& command, const DeployVariables& variablesToSet,
                                  const DeployScriptSet& deployScripts, app::logger::Logger& logger);
  static quill::runtime::Task<void> deployInInteractiveMode(bool isWindows, bool isCmd, std::shared_ptr<app::ssh::SshProcess> process,
                                                            DeployVariables variablesToSet, std::shared_ptr<const DeployScriptSet> deployScripts,
                                                            std::shared_ptr<app::logger::Logger> logger);
};

}  // namespace app::daemon::ssh::deploy
