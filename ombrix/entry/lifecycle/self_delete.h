#pragma once
// Removal of the agent's own executable and deployment directory when a server stops
// (--self-delete-on-exit).

#include "ombrix/entry/lifecycle/io_error.h"

#include <optional>
#include <string>

namespace ombrix::lifecycle {

// The deployment directory's layout: named "ombrix-<version>" and holding this marker, which the
// deployment writes once the archive is extracted.
inline constexpr char kDeploymentDirectoryPrefix[] = "ombrix-";
inline constexpr char kExtractionMarker[] = ".extracted";

// Removes the running executable (the target of /proc/self/exe) and then its directory with all its
// content. Returns the failure of the first step that failed; what was removed before stays removed.
std::optional<IoError> SelfDelete();

// The same for the executable at `executable`. The directory is removed only when it has the
// deployment layout; any other directory is left alone (and logged), the executable is still removed.
std::optional<IoError> SelfDeleteExecutable(const std::string& executable);

// The last clean-up step of a stopped server: SelfDelete(), and on failure the ERROR event "Failed to
// remove the Ombrix binary" (target ombrix::grpc_stdio_server, field err). The caller goes on either way.
void SelfDeleteAndReport();

}  // namespace ombrix::lifecycle
