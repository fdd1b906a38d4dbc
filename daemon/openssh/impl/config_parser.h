#pragma once
// A key/value view of the lines `ssh -G` prints: a lower-case keyword, one blank, the value.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::daemon::openssh::impl {

class SshConfigParser {
 public:
  explicit SshConfigParser(const std::vector<std::string>& sshConfig);

  std::optional<int32_t> getConnectTimeout() const;  // absent unless the first value is a decimal integer
  std::optional<std::string> getIdentityAgent() const;
  std::vector<std::string> getIdentityFiles() const;  // every value, in dump order

  // The key lower-cased and the unquoted value; none for a line without a blank.
  static std::optional<std::pair<std::string, std::string>> getKeyValue(const std::string& line);
  // Without the first and last character when the value both begins and ends with a double quote.
  static std::string unquoteArgument(const std::string& value);

 private:
  const std::vector<std::string>* values(const std::string& key) const;
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;  // order of first occurrence
};

}  // namespace app::daemon::openssh::impl
