#pragma once
// An HTTP client whose every request goes to the daemon socket at a path; the caller owns it.

#include "daemon/endpoints/runtime/client/http_client.h"
#include "kernel/base/native_text.h"

#include <memory>
#include <string>

namespace app::daemon::launcher {

inline std::unique_ptr<app::daemon::endpoints::runtime::client::HttpClient> serviceClient(const std::string& socketPath) {
  return std::make_unique<app::daemon::endpoints::runtime::client::HttpClient>(quill::util::PathOfUtf8(socketPath));
}

}  // namespace app::daemon::launcher
