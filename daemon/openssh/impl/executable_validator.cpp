#include "daemon/openssh/impl/executable_validator.h"

#include "applib/logger/logger.h"
#include "applib/os/os.h"
#include "daemon/openssh/impl/child_process.h"
#include "daemon/openssh/impl/input_stream_flow.h"

#include <unistd.h>

namespace app::daemon::openssh::impl {

namespace ep = executable_problem;
namespace vr = validation_result;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& validatorLog() {
  static const auto logger = app::logger::taggedLogger("SshExecutableValidatorImpl");
  return logger;
}

const std::shared_ptr<app::logger::TaggedLogger>& sshLog() {
  static const auto logger = app::logger::taggedLogger("daemon-ssh");
  return logger;
}

std::string readToEnd(int fd) {
  std::vector<uint8_t> bytes;
  uint8_t buffer[4096];
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  if (fd >= 0) ::close(fd);
  return decodeUtf8Lossy(bytes);
}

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

CommonOpenSshPathsProviderImpl::CommonOpenSshPathsProviderImpl(std::shared_ptr<SshExecutableValidator> validator)
    : validator_(std::move(validator)), sshExecutableName_(app::os::isWindows() ? "ssh.exe" : "ssh") {
  const std::string location = sshExecutableName_;
  const std::string name = sshExecutableName_ + " (PATH)";
  const SshValidationResult result = validator_->validate(location);
  if (const auto* ok = std::get_if<vr::Success>(&result)) {
    sshExecutables_.push_back(SshExecutable{ok->clientType, ok->version, location, name});
  } else {
    sshLog()->debug("Location " + location + " is not valid: " +
                    quill::records::ValueText(std::get<vr::Failure>(result).problem));
  }
  defaultSshExecutable_ = chooseDefault(sshExecutables_, sshExecutableName_);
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
