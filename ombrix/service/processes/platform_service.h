#pragma once
// What the process service does differently by platform: the wording and classification of the
// system errors of its children (errno values on Linux, HRESULTs on Windows), the refusal of Unix
// signals where there are none, the name of the search-path variable, and the release of children's
// blocking calls at the shutdown.

#include <optional>
#include <string>
#include <string_view>

#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/transport/grpc_call.h"
#include "ombrix/transport/shutdown.h"

namespace ombrix::service::processes {

// The status of a read error of an output (the code by the error's kind, its text as the message).
transport::Status StatusOfReadError(int error_number);
// The ErrnoMessage of a system error: its number, its text and its FsError kind.
protocol::ErrnoMessage ErrnoMessageOf(int error_number);
// "Broken pipe (os error 32)"
std::string SystemErrorText(int error_number);
// The answer to every SendUnixSignal where Unix signals do not exist; none where they do.
std::optional<transport::Status> UnixSignalRefusal();
// Whether an environment entry's name is that of the search path ("PATH" exactly on Linux; in any
// case on Windows, whose registry spells it "Path").
bool IsSearchPathName(std::string_view name);
// Where children hold threads of the blocking pool (Windows: their waits and pipe reads), releases
// them once `running` announces the shutdown, so that the runtime can end while they run on. Called
// once, inside the runtime; nothing to do on Linux.
void ReleaseChildrenAtShutdown(transport::ShutdownSignal running);

}  // namespace ombrix::service::processes
