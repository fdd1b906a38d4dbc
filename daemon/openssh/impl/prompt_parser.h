#pragma once
// Tells apart the questions OpenSSH asks through askpass: a password, a key passphrase, whether to
// trust an unknown host key, or anything else. Never fails on a text.

#include "daemon/openssh/model.h"

#include <string>

namespace app::daemon::openssh::impl {

struct SshPromptParser {
  static SshPrompt parse(const std::string& prompt);
};

}  // namespace app::daemon::openssh::impl
