#pragma once
// The sign-in opens its authorization page through the operating system's URI launcher.

#include "daemon/os/desktop/desktop.h"

namespace app::daemon::auth::authn {

using SystemUriLauncher = app::daemon::os::desktop::SystemUriLauncher;

}  // namespace app::daemon::auth::authn
