#pragma once
// The backend archive that a session uploaded to its remote host, as the session stores it: where it
// lies, whether the transfer finished, and whether (since when) the session wants it deleted.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "kernel/base/record.h"

#include <cstdint>
#include <optional>
#include <string>

namespace app::daemon::endpoints::remDev::server::deploy {

struct BackendArchiveUploadState {
  std::string path;  // absolute, with forward slashes (C:/Users/... on Windows)
  bool complete = false;
  bool cleanupPending = false;
  // When the session asked for the deletion, in wall-clock milliseconds; absent until then.
  std::optional<int64_t> cleanupPendingSinceMs;
  bool operator==(const BackendArchiveUploadState&) const = default;
};
QUILL_RECORD(BackendArchiveUploadState, path, complete, cleanupPending, cleanupPendingSinceMs)
QUILL_RECORD_DEFAULTS(BackendArchiveUploadState, complete, cleanupPending, cleanupPendingSinceMs)
QUILL_JSON_SERIAL_NAME(BackendArchiveUploadState, "com.velmora.app.daemon.endpoints.remDev.server.session.BackendArchiveUploadState")

}  // namespace app::daemon::endpoints::remDev::server::deploy
