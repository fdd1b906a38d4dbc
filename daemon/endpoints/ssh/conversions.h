#pragma once
// Pure conversions between the /ssh area's records and the OpenSSH layer's values.

#include "daemon/endpoints/ssh/model.h"
#include "daemon/endpoints/ssh/ws_model.h"
#include "daemon/openssh/model.h"

#include <exception>
#include <optional>
#include <string>

namespace app::daemon::endpoints::ssh {

struct ModelConversionsFuncs {
  // The three flags count as true when absent or null; the record has no ssh-add path.
  static app::daemon::openssh::ConnectionInfo toDomain(const model::ConnectionInfo& info);
  // The OpenSSH layer's set-up failure as its REST kind; any other failure as "generic" with its message.
  static model::SshError toApi(const std::exception_ptr& failure);
  static ws::PromptRequest toApi(const app::daemon::openssh::SshPrompt& prompt, const std::string& promptId);
  static ws::SshError toApi(const app::ssh::SshError& error);
  // None unless the answer is an auth answer; an unrecognised action (compared exactly) cancels.
  static std::optional<app::daemon::openssh::AuthAnswer> toDomainAuth(const ws::PromptAnswer& answer);
  static std::optional<app::daemon::openssh::FingerprintAnswer> toDomainFingerprint(const ws::PromptAnswer& answer);
};

}  // namespace app::daemon::endpoints::ssh
