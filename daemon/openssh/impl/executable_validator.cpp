#include "daemon/openssh/impl/executable_validator.h"

#include "applib/logger/logger.h"
#include "applib/os/os.h"
#include "daemon/openssh/impl/child_process.h"
#include "daemon/openssh/impl/input_stream_flow.h"
#include "daemon/openssh/impl/platform/pipe_reader.h"
#include "daemon/openssh/impl/ssh_log.h"
#include "kernel/base/native_text.h"

#include <unistd.h>


namespace app::daemon::openssh::impl {

namespace ep = executable_problem;
namespace vr = validation_result;

namespace {

// Made before main: made at its first use, on a pool thread, it would stay on that thread's heap.
const auto kValidatorLogger = app::logger::taggedLogger("SshExecutableValidatorImpl");
const std::shared_ptr<app::logger::TaggedLogger>& validatorLog() { return kValidatorLogger; }

std::string readToEnd(int fd) { return decodeUtf8Lossy(platform::PipeReader::drain(fd)); }

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

SshValidationResult SshExecutableValidatorImpl::validate(const std::string& executable) const {
  validatorLog()->debug("Testing OpenSSH client in path: " + executable);
  std::shared_ptr<ChildProcess> child;
  try {
    child = startProcess(ProcessDescription{{executable, "-V"}, {}, false});
  } catch (const ProcessStartException& failure) {
    const std::string line = "Starting " + executable + " failed: " + failure.what();
    if (failure.error == ENOENT) {
      validatorLog()->debug(line);
      return vr::Failure{ep::FileNotFound{}};
    }
    validatorLog()->error(line);
    return vr::Failure{ep::Generic{std::string(failure.what())}};
  }
  child->closeInput();
  const std::optional<int32_t> exit = child->waitFor(limit_);
  if (!exit) {
    validatorLog()->error("Testing " + executable + " failed");
    child->terminate(true);
    return vr::Failure{ep::Generic{std::nullopt}};
  }
  if (*exit != 0) {
    validatorLog()->error("Failure exit code from " + executable + ": " + std::to_string(*exit));
    return vr::Failure{ep::FailureExitCode{*exit}};
  }
  const std::string errorText = trim(readToEnd(child->takeErrorOutput()));
  const std::string outputText = trim(readToEnd(child->takeOutput()));
  validatorLog()->debug("STDERR: " + errorText);
  validatorLog()->debug("STDOUT: " + outputText);
  if (errorText.find("OpenSSH_for_Windows") != std::string::npos) return vr::Success{SshExecutableType::OPENSSH_WINDOWS, errorText};
  if (errorText.find("OpenSSH") != std::string::npos) return vr::Success{SshExecutableType::OPENSSH, errorText};
  return vr::Failure{ep::UnexpectedOutput{}};
}

std::optional<std::string> CommonOpenSshPathsProviderImplFuncs::tryGetKnownFolderPath(KnownFolder folder,
                                                                                     const std::string& fallbackVariable,
                                                                                     const KnownFolderLookup& system,
                                                                                     const EnvironmentLookup& environment) {
  if (auto root = system(folder)) return root;
  static constexpr const char* kNames[] = {"FOLDERID_ProgramFiles", "FOLDERID_ProgramFilesX86", "FOLDERID_LocalAppData",
                                           "FOLDERID_Windows"};
  sshLog()->debug(std::string("Failed to retrieve known folder: ") + kNames[static_cast<int>(folder)]);
  return environment(fallbackVariable);
}

#if !defined(_WIN32)
std::optional<std::string> systemKnownFolderRoot(KnownFolder) { return std::nullopt; }
#endif

KnownFolderLookup CommonOpenSshPathsProviderImplFuncs::systemKnownFolders() { return systemKnownFolderRoot; }

EnvironmentLookup CommonOpenSshPathsProviderImplFuncs::processEnvironment() {
  return [](const std::string& name) { return quill::util::EnvironmentVariable(name); };
}

std::vector<std::string> CommonOpenSshPathsProviderImpl::windowsPaths(const KnownFolderLookup& folders,
                                                                      const EnvironmentLookup& environment) {
  struct Row {
    KnownFolder folder;
    const char* fallback;
    const char* below;
  };
  static constexpr Row kRows[] = {
      {KnownFolder::ProgramFiles, "PROGRAMFILES", "Git\\usr\\bin\\ssh.exe"},
      {KnownFolder::ProgramFilesX86, "PROGRAMFILES(X86)", "Git\\usr\\bin\\ssh.exe"},
      {KnownFolder::LocalAppData, "LOCALAPPDATA", "Programs\\Git\\usr\\bin\\ssh.exe"},
      {KnownFolder::Windows, "WINDIR", "System32\\OpenSSH\\ssh.exe"},
      {KnownFolder::Windows, "WINDIR", "Sysnative\\OpenSSH\\ssh.exe"},
  };
  std::vector<std::string> paths;
  for (const auto& row : kRows) {
    const auto root = CommonOpenSshPathsProviderImplFuncs::tryGetKnownFolderPath(row.folder, row.fallback, folders, environment);
    if (!root) continue;
    const bool separated = !root->empty() && (root->back() == '\\' || root->back() == '/');
    paths.push_back(*root + (separated ? "" : "\\") + row.below);
  }
  return paths;
}

CommonOpenSshPathsProviderImpl::CommonOpenSshPathsProviderImpl(std::shared_ptr<SshExecutableValidator> validator,
                                                               KnownFolderLookup folders, EnvironmentLookup environment)
    : validator_(std::move(validator)),
      windowsPaths_(app::os::isWindows() ? windowsPaths(folders, environment) : std::vector<std::string>()),
      sshExecutableName_(app::os::isWindows() ? "ssh.exe" : "ssh"),
      sshExecutables_(calculate()),
      defaultSshExecutable_(chooseDefault(sshExecutables_, sshExecutableName_)) {}

std::vector<SshExecutable> CommonOpenSshPathsProviderImpl::calculate() const {
  std::vector<SshExecutable> usable;
  if (auto path = validate(sshExecutableName_ + " (PATH)", sshExecutableName_)) usable.push_back(std::move(*path));
  for (const auto& location : windowsPaths_) {
    if (auto found = validate(location, location)) usable.push_back(std::move(*found));
  }
  return usable;
}

std::optional<SshExecutable> CommonOpenSshPathsProviderImpl::validate(const std::string& name, const std::string& location) const {
  const SshValidationResult result = validator_->validate(location);
  if (const auto* ok = std::get_if<vr::Success>(&result)) return SshExecutable{ok->clientType, ok->version, location, name};
  sshLog()->debug("Location " + location + " is not valid: " + quill::records::ValueText(std::get<vr::Failure>(result).problem));
  return std::nullopt;
}

std::optional<SshExecutable> CommonOpenSshPathsProviderImpl::chooseDefault(const std::vector<SshExecutable>& executables,
                                                                           const std::string& sshExecutableName) {
  for (const auto& e : executables) {
    if (e.location == sshExecutableName) return e;
  }
  for (const auto& e : executables) {
    if (e.type == SshExecutableType::OPENSSH_WINDOWS) return e;
  }
  if (!executables.empty()) return executables.front();
  return std::nullopt;
}

}  // namespace app::daemon::openssh::impl
