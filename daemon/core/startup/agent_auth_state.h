#pragma once
// The account state the tool agent receives: the signed-in account with its tokens, or nobody, in the
// records of the agent's credential stream (whose text forms show no token).

#include "daemon/toolagent/records/credential_messages.h"
#include "kernel/runtime/runtime.h"

namespace app::daemon::startup {

using AgentAuthState = app::daemon::agent::endpoints::authn::shared::ws::AgentAuthState;

struct AgentAuthStateFuncs {
  // Read afresh on every call, in `kernelContext` (the transactor, the rete and the database source);
  // the token set is refreshed first when it is due. Missing required claims fail.
  static quill::runtime::Task<AgentAuthState> currentAgentAuthState(quill::runtime::Context kernelContext);
};

}  // namespace app::daemon::startup
