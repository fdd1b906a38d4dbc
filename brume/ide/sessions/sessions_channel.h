#pragma once
// The sessions channel: follows the brume-session supervisors of one session directory (a listing,
// a probe of each socket for its Info, a watch of each live supervisor connection and agent
// process, the directory watcher) and stops sessions on request.

#include "brume/ide/host/host.h"
#include "brume/ide/sessions/session_client.h"

namespace brume::sessions {

host::RootCommandOutcome sessions_open(host::RootCommandContext& context);

}  // namespace brume::sessions
