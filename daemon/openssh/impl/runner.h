#pragma once
// Starts `ssh` and `sftp` for one connection so that every question OpenSSH asks travels the askpass
// round trip: validates the executable, reserves a local port for a dynamic proxy when asked, builds the
// command line and the environment, runs the listeners around the child and releases the port after it.

#include "applib/network/available_port_finder.h"
#include "applib/os/os.h"
#include "daemon/openssh/impl/configuration.h"
#include "daemon/openssh/impl/openssh_process.h"

#include <variant>

namespace app::daemon::openssh::impl {

namespace open_ssh_command {
struct Execute {
  std::optional<std::vector<std::string>> command;
  bool allocatePty = false;
  bool withDynamicProxy = false;
  bool redirectStderr = false;
  std::shared_ptr<SshPromptHandler> promptHandler;
};
struct Sftp {
  std::shared_ptr<SshPromptHandler> promptHandler;
};
}  // namespace open_ssh_command
using OpenSshCommand = std::variant<open_ssh_command::Execute, open_ssh_command::Sftp>;

class DynamicPortAllocator {
 public:
  virtual ~DynamicPortAllocator() = default;
  virtual Task<std::shared_ptr<app::network::AvailablePortFinder::Port>> getNextAvailable(
      boost::asio::ip::address host, app::network::PortRange range) = 0;
};

class DynamicPortAllocatorImpl final : public DynamicPortAllocator {
 public:
  Task<std::shared_ptr<app::network::AvailablePortFinder::Port>> getNextAvailable(boost::asio::ip::address host,
                                                                                  app::network::PortRange range) override;
};

class OpenSshRunner {
 public:
  virtual ~OpenSshRunner() = default;
  virtual Task<std::shared_ptr<OpenSshProcess>> createProcess(OpenSshCommand command) = 0;
};

class OpenSshAskpassRunner final : public OpenSshRunner {
 public:
  static constexpr int32_t kDefaultPortFrom = 49152;
  OpenSshAskpassRunner(ValidatedSshConfig validatedConfig, std::shared_ptr<SshExecutableValidator> executableValidator,
                       std::shared_ptr<OpenSshConfig> openSshConfig, std::shared_ptr<SshCommandBuilder> commandBuilder,
                       std::shared_ptr<DynamicPortAllocator> portAllocator, SshListeners sshListeners,
                       quill::runtime::Scope scope);
  Task<std::shared_ptr<OpenSshProcess>> createProcess(OpenSshCommand command) override;

 private:
  Task<std::shared_ptr<app::network::AvailablePortFinder::Port>> allocateDynamicPortIfNeeded(const OpenSshCommand& command);
  std::shared_ptr<OpenSshProcess> createProcessImpl(const OpenSshCommand& command, const std::string& id,
                                                    ProcessDescription description, std::optional<int32_t> port);

  ValidatedSshConfig validatedConfig_;
  std::shared_ptr<SshExecutableValidator> executableValidator_;
  std::shared_ptr<OpenSshConfig> openSshConfig_;
  std::shared_ptr<SshCommandBuilder> commandBuilder_;
  std::shared_ptr<DynamicPortAllocator> portAllocator_;
  SshListeners sshListeners_;
  quill::runtime::Scope scope_;
};

class OpenSshRunnerFactory {
 public:
  virtual ~OpenSshRunnerFactory() = default;
  virtual std::shared_ptr<OpenSshRunner> create(ValidatedSshConfig validatedConfig, std::shared_ptr<OpenSshConfig> openSshConfig,
                                                SshListeners sshListeners) = 0;
};

class OpenSshRunnerFactoryImpl final : public OpenSshRunnerFactory {
 public:
  OpenSshRunnerFactoryImpl(std::shared_ptr<SshCommandBuilder> commandBuilder, std::shared_ptr<DynamicPortAllocator> portAllocator,
                           std::shared_ptr<SshExecutableValidator> executableValidator, quill::runtime::Scope appScope)
      : commandBuilder_(std::move(commandBuilder)),
        portAllocator_(std::move(portAllocator)),
        executableValidator_(std::move(executableValidator)),
        appScope_(std::move(appScope)) {}
  std::shared_ptr<OpenSshRunner> create(ValidatedSshConfig validatedConfig, std::shared_ptr<OpenSshConfig> openSshConfig,
                                        SshListeners sshListeners) override;

 private:
  std::shared_ptr<SshCommandBuilder> commandBuilder_;
  std::shared_ptr<DynamicPortAllocator> portAllocator_;
  std::shared_ptr<SshExecutableValidator> executableValidator_;
  quill::runtime::Scope appScope_;
};

struct OpenSshAskpassRunnerFuncs {
  // Whether no file exists for the program: at its path, or along `path` (";"-separated, and on other
  // systems than Windows ":"-separated too; empty pieces standing for the working directory) for a
  // bare name.
  static bool isExecutableMissing(const std::string& executable, const std::optional<std::string>& path,
                                  app::os::Os os = app::os::currentOs());
};

// "The SFTP client is missing: <executable>"
class SftpClientMissingException : public quill::util::IOException {
 public:
  SftpClientMissingException(const std::string& executable, std::exception_ptr cause)
      : IOException("The SFTP client is missing: " + executable, std::move(cause)) {}
};

}  // namespace app::daemon::openssh::impl
