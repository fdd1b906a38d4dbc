#pragma once
// Whether a program is a usable OpenSSH client, by running it once with "-V" (at most 5 s), and the
// discovery of the workstation's clients with the default choice among them.

#include "daemon/openssh/model.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::openssh::impl {

class SshExecutableValidatorImpl final : public SshExecutableValidator {
 public:
  explicit SshExecutableValidatorImpl(std::chrono::milliseconds limit = std::chrono::seconds(5)) : limit_(limit) {}
  SshValidationResult validate(const std::string& executable) const override;

 private:
  std::chrono::milliseconds limit_;
};

class CommonOpenSshPathsProvider {
 public:
  virtual ~CommonOpenSshPathsProvider() = default;
  virtual const std::vector<SshExecutable>& sshExecutables() const = 0;
  virtual const std::optional<SshExecutable>& defaultSshExecutable() const = 0;
};

// The bare program name, which the system's program search resolves, is the only candidate here; the
// Windows install locations are not searched on this system.
class CommonOpenSshPathsProviderImpl final : public CommonOpenSshPathsProvider {
 public:
  explicit CommonOpenSshPathsProviderImpl(std::shared_ptr<SshExecutableValidator> validator);
  const std::vector<SshExecutable>& sshExecutables() const override { return sshExecutables_; }
  const std::optional<SshExecutable>& defaultSshExecutable() const override { return defaultSshExecutable_; }
  const std::string& sshExecutableName() const { return sshExecutableName_; }

  // The first usable PATH entry, else the first Windows port, else the first of the list.
  static std::optional<SshExecutable> chooseDefault(const std::vector<SshExecutable>& executables,
                                                    const std::string& sshExecutableName);

 private:
  std::shared_ptr<SshExecutableValidator> validator_;
  std::string sshExecutableName_;
  std::vector<SshExecutable> sshExecutables_;
  std::optional<SshExecutable> defaultSshExecutable_;
};

}  // namespace app::daemon::openssh::impl
