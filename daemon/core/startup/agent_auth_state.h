#pragma once
// The account state the tool agent receives: the signed-in account with its tokens, or nobody.

#include "kernel/base/record.h"
#include "kernel/runtime/runtime.h"

#include <cstdint>
#include <string>
#include <variant>

namespace app::daemon::startup {

struct VelmoraAccount {
  std::string id;
  std::string fullName;
  std::string velmoraAccountLogin;
  std::string email;
  bool operator==(const VelmoraAccount&) const = default;
};
QUILL_RECORD(VelmoraAccount, id, fullName, velmoraAccountLogin, email)

struct VelmoraAuthToken {
  std::string header;
  std::string idToken;
  std::string accessToken;
  int64_t expiresAtEpochSeconds = 0;
  bool operator==(const VelmoraAuthToken&) const = default;
};
QUILL_RECORD(VelmoraAuthToken, header, idToken, accessToken, expiresAtEpochSeconds)

struct AgentAuthLoggedIn {
  VelmoraAccount account;
  VelmoraAuthToken token;
  bool operator==(const AgentAuthLoggedIn&) const = default;
};
struct AgentAuthLoggedOut {
  bool operator==(const AgentAuthLoggedOut&) const = default;
};
using AgentAuthState = std::variant<AgentAuthLoggedOut, AgentAuthLoggedIn>;

struct AgentAuthStateFuncs {
  // Read afresh on every call, in `kernelContext` (the transactor, the rete and the database source);
  // the token set is refreshed first when it is due. Missing required claims fail.
  static quill::runtime::Task<AgentAuthState> currentAgentAuthState(quill::runtime::Context kernelContext);
};

}  // namespace app::daemon::startup
