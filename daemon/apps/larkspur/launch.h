#pragma once
// Starting an installation, a full IDE or a downloaded thin-client frontend, as a detached process:
// its command line for the operating system, the start itself, and the two frontend launches.

#include "applib/os/os.h"
#include "daemon/apps/larkspur/larkspur_ide.h"

#include <optional>
#include <string>
#include <vector>

namespace app::daemon::applications::larkspur {

using LaunchCommand = std::vector<std::string>;

struct LarkspurLaunchFuncs {
  // Windows with `preferClientExecutable`: D/bin/velmora_client64.exe when it exists. macOS: the opener
  // "/usr/bin/open -n D --args ...", without reading anything. Otherwise the first launcher of the
  // product information below D; none when the installation has gone (IllegalStateException "No launcher
  // in product-info for '<D>'" when it lists none). `args` always come last, each one argument.
  static quill::runtime::Task<std::optional<LaunchCommand>> resolveLarkspurLaunchCommand(
      LarkspurIdePtr ide, std::vector<std::string> args, bool preferClientExecutable = false,
      app::os::Os os = app::os::currentOs());

  // On the pool for blocking work. False when no command resolves; a refused start is
  // ApplicationLaunchException "Failed to launch '<D>'" with the start failure as cause.
  static quill::runtime::Task<bool> launchLarkspurIde(LarkspurIdePtr ide, std::vector<std::string> args,
                                                      bool preferClientExecutable = false,
                                                      app::os::Os os = app::os::currentOs());
  // The same on the caller's context, without the client executable; a refused start passes unchanged.
  static quill::runtime::Task<bool> launchLarkspurIdeInCallerContext(LarkspurIdePtr ide, std::vector<std::string> args,
                                                                     app::os::Os os = app::os::currentOs());
  // ApplicationLaunchException "Failed to resolve launch command for '<D>'" when none resolves.
  static quill::runtime::Task<void> resolveAndLaunchIde(LarkspurIdePtr ide, std::vector<std::string> args,
                                                        bool preferClientExecutable, app::os::Os os = app::os::currentOs());

  // "thinClient" and the join link, the client executable preferred.
  static quill::runtime::Task<void> invokeLarkspurFrontendLaunch(LarkspurIdePtr ide, std::string joinLink,
                                                                 app::os::Os os = app::os::currentOs());
  // "larkLight", the light frontend's arguments in order, then the join link, the client executable preferred.
  static quill::runtime::Task<void> invokeLarkspurFrontendLaunchLight(LarkspurIdePtr ide, std::vector<std::string> lightArgs,
                                                                      std::string joinLink,
                                                                      app::os::Os os = app::os::currentOs());
};

}  // namespace app::daemon::applications::larkspur
