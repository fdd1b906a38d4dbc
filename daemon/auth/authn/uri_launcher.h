#pragma once
// Opening a URI with the user's default handler (the browser for a web address). The Linux form runs
// "xdg-open <uri>" detached and returns once it has started, without waiting for the browser.

#include "kernel/runtime/runtime.h"

#include <memory>
#include <string>

namespace app::daemon::auth::authn {

class SystemUriLauncher {
 public:
  virtual ~SystemUriLauncher() = default;
  virtual quill::runtime::Task<void> openUri(std::string uri) = 0;
};

class XdgOpenUriLauncher final : public SystemUriLauncher {
 public:
  // Fails with IOException when the program cannot be started.
  quill::runtime::Task<void> openUri(std::string uri) override;
};

}  // namespace app::daemon::auth::authn
