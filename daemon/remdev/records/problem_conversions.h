#pragma once
// The API records of the OpenSSH layer's problem with the SSH client program, one to one: the REST
// record that a prepare-environment failure carries, and the message that a launch error carries.

#include "daemon/openssh/model.h"
#include "daemon/remdev/records/progress_messages.h"
#include "daemon/remdev/records/rest_model.h"

namespace app::daemon::endpoints::remDev {

struct ExecutableProblemFuncs {
  // Built through the members' builder functions; never the catch-all.
  static shared::model::SshExecutableProblem toRestRecord(const openssh::SshExecutableProblem& problem);
  static ws::SshExecutableProblemWS toMessage(const openssh::SshExecutableProblem& problem);
};

}  // namespace app::daemon::endpoints::remDev
