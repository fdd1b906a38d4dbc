#pragma once
// The loopback receiver of the authorization server's redirect for one sign-in: an HTTP server on
// 127.0.0.1 (and [::1] on the same port where the host has it) on a port the system chooses,
// serving GET /callback/authn. The redirect URI names "localhost".

#include "daemon/auth/authn/uri_launcher.h"
#include "daemon/auth/oauth/client.h"

#include <memory>
#include <string>

namespace app::daemon::auth::authn {

struct OAuthLocalHttpCallbackFuncs {
  static quill::runtime::Task<std::shared_ptr<app::daemon::auth::oauth::OAuthCallback>> createLocalHttpCallback(
      std::shared_ptr<SystemUriLauncher> uriLauncher, std::string state);
  // The page shipped with the daemon; "Resource /callback/<name> not found" for another name.
  static std::string loadCallbackResource(const std::string& name);
};

}  // namespace app::daemon::auth::authn
