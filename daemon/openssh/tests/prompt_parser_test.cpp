// The askpass question classifier.

#include "daemon/openssh/impl/prompt_parser.h"

#include <gtest/gtest.h>

namespace app::daemon::openssh::impl {
namespace {

namespace sp = ssh_prompt;

TEST(SshPromptParser, ClassifiesByKind) {
  const std::string hostKey =
      "The authenticity of host '[127.0.0.1]:42222 ([127.0.0.1]:42222)' can't be established.\n"
      "ED25519 key fingerprint is SHA256:abc/def+g.\n"
      "This key is not known by any other names.\n"
      "Are you sure you want to continue connecting (yes/no/[fingerprint])? ";
  const struct {
    std::string prompt;
    SshPrompt expected;
  } cases[] = {
      {"Password:", sp::Password{"Password:", ""}},
      {"root@127.0.0.1's password: ", sp::Password{"root@127.0.0.1's password: ", "root@127.0.0.1"}},
      {"(dev@box) Password: ", sp::Password{"(dev@box) Password: ", "(dev@box)"}},
      {"Enter password: ", sp::Password{"Enter password: ", "Enter"}},
      {"Password for dev:", sp::Generic{"Password for dev:"}},
      {hostKey, sp::Fingerprint{hostKey, "[127.0.0.1]:42222 ([127.0.0.1]:42222)", "SHA256:abc/def+g"}},
      {"Are you sure you want to continue connecting? passphrase", sp::Passphrase{"Are you sure you want to continue connecting? passphrase", std::nullopt}},
      {"Are you sure you want to continue connecting?", sp::Generic{"Are you sure you want to continue connecting?"}},
      {"The authenticity of host 'h' can't be established.\nkey fingerprint is F.\n",
       sp::Generic{"The authenticity of host 'h' can't be established.\nkey fingerprint is F.\n"}},
      {"Enter passphrase for key '/tmp/k/id_ed25519': ", sp::Passphrase{"Enter passphrase for key '/tmp/k/id_ed25519': ", "/tmp/k/id_ed25519"}},
      {"Enter passphrase for /tmp/k (will confirm): ", sp::Passphrase{"Enter passphrase for /tmp/k (will confirm): ", std::nullopt}},
      {"Passphrase", sp::Generic{"Passphrase"}},
      {"password: or passphrase", sp::Password{"password: or passphrase", ""}},
      {"Verification code: ", sp::Generic{"Verification code: "}},
  };
  for (const auto& c : cases) EXPECT_EQ(SshPromptParser::parse(c.prompt), c.expected) << c.prompt;
}

}  // namespace
}  // namespace app::daemon::openssh::impl
