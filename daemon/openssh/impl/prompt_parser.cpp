#include "daemon/openssh/impl/prompt_parser.h"

#include "applib/text/pattern.h"

namespace app::daemon::openssh::impl {

using app::text::Pattern;

namespace {

struct Patterns {
  Pattern passwordLabel{"([a-zA-Z0-9\\-_@.()]*)('s)?\\s*[pP]assword:"};
  Pattern hostAuthenticity{"The authenticity of host '(.+)' can't be established."};
  Pattern fingerprint{"fingerprint\\sis\\s(.+)\\."};
  Pattern keyPassphrase{"Enter passphrase for key '(.+)'"};
  Pattern anyPassphrase{"passphrase"};
};
constexpr const char* kHostKeyQuestion = "Are you sure you want to continue connecting";

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Made before main: made at the first prompt, on a pool thread, they would stay on that thread's heap.
[[maybe_unused]] const Patterns& kPatterns = patterns();

std::optional<SshPrompt> parseAsPassword(const std::string& prompt) {
  auto match = patterns().passwordLabel.search(prompt);
  if (!match) return std::nullopt;
  return ssh_prompt::Password{prompt, match->groups[0].value_or("")};
}

std::optional<SshPrompt> parseAsFingerprint(const std::string& prompt) {
  auto fingerprint = patterns().fingerprint.search(prompt);
  auto host = patterns().hostAuthenticity.search(prompt);
  if (prompt.find(kHostKeyQuestion) == std::string::npos) return std::nullopt;
  if (!fingerprint && !host) return std::nullopt;
  return ssh_prompt::Fingerprint{prompt, host ? host->groups[0] : std::nullopt,
                                 fingerprint ? fingerprint->groups[0] : std::nullopt};
}

std::optional<SshPrompt> parseAsPassphrase(const std::string& prompt) {
  if (auto key = patterns().keyPassphrase.search(prompt)) return ssh_prompt::Passphrase{prompt, key->groups[0]};
  if (patterns().anyPassphrase.search(prompt)) return ssh_prompt::Passphrase{prompt, std::nullopt};
  return std::nullopt;
}

}  // namespace

SshPrompt SshPromptParser::parse(const std::string& prompt) {
  if (auto password = parseAsPassword(prompt)) return *password;
  if (auto fingerprint = parseAsFingerprint(prompt)) return *fingerprint;
  if (auto passphrase = parseAsPassphrase(prompt)) return *passphrase;
  return ssh_prompt::Generic{prompt};
}

}  // namespace app::daemon::openssh::impl
