#pragma once
// Whether a program is a usable OpenSSH client, by running it once with "-V" (at most 5 s), and the
// discovery of the workstation's clients with the default choice among them.

#include "daemon/openssh/impl/known_folders.h"
#include "daemon/openssh/model.h"

#include <chrono>
#include <functional>
#include <memory>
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

// The folder's root as the system reports it (SHGetKnownFolderPath), none when it reports an error.
using KnownFolderLookup = std::function<std::optional<std::string>(KnownFolder)>;
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct CommonOpenSshPathsProviderImplFuncs {
  // The system's answer, else (logged at debug) the fallback variable's value, else none.
  static std::optional<std::string> tryGetKnownFolderPath(KnownFolder folder, const std::string& fallbackVariable,
                                                          const KnownFolderLookup& system, const EnvironmentLookup& environment);
  // systemKnownFolderRoot.
  static KnownFolderLookup systemKnownFolders();
  static EnvironmentLookup processEnvironment();
};

// The bare program name, which the system's program search resolves, and on Windows the five install
// locations after it.
class CommonOpenSshPathsProviderImpl final : public CommonOpenSshPathsProvider {
 public:
  explicit CommonOpenSshPathsProviderImpl(std::shared_ptr<SshExecutableValidator> validator,
                                          KnownFolderLookup folders = CommonOpenSshPathsProviderImplFuncs::systemKnownFolders(),
                                          EnvironmentLookup environment = CommonOpenSshPathsProviderImplFuncs::processEnvironment());
  const std::vector<SshExecutable>& sshExecutables() const override { return sshExecutables_; }
  const std::optional<SshExecutable>& defaultSshExecutable() const override { return defaultSshExecutable_; }
  const std::string& sshExecutableName() const { return sshExecutableName_; }
  const std::vector<std::string>& windowsPaths() const { return windowsPaths_; }

  // The five Windows candidates in their order, each left out when its folder's root is unknown.
  static std::vector<std::string> windowsPaths(const KnownFolderLookup& folders, const EnvironmentLookup& environment);
  // The first usable PATH entry, else the first Windows port, else the first of the list.
  static std::optional<SshExecutable> chooseDefault(const std::vector<SshExecutable>& executables,
                                                    const std::string& sshExecutableName);

 private:
  std::vector<SshExecutable> calculate() const;
  std::optional<SshExecutable> validate(const std::string& name, const std::string& location) const;

  std::shared_ptr<SshExecutableValidator> validator_;
  std::vector<std::string> windowsPaths_;
  std::string sshExecutableName_;
  std::vector<SshExecutable> sshExecutables_;
  std::optional<SshExecutable> defaultSshExecutable_;
};

}  // namespace app::daemon::openssh::impl
