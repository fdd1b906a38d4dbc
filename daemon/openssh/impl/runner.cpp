#include "daemon/openssh/impl/runner.h"

#include "daemon/openssh/impl/listener.h"
#include "daemon/openssh/impl/ssh_log.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/dispatcher.h"

#include <filesystem>

namespace app::daemon::openssh::impl {

namespace rt = quill::runtime;
namespace fs = std::filesystem;
using app::network::AvailablePortFinder;
using app::network::PortRange;
using PortPtr = std::shared_ptr<AvailablePortFinder::Port>;

namespace {

std::string joined(const std::vector<std::string>& words) { return joinWords(words); }

const std::shared_ptr<SshPromptHandler>& promptHandlerOf(const OpenSshCommand& command) {
  return std::visit([](const auto& c) -> const std::shared_ptr<SshPromptHandler>& { return c.promptHandler; }, command);
}

bool redirectStderrOf(const OpenSshCommand& command) {
  const auto* execute = std::get_if<open_ssh_command::Execute>(&command);
  return execute && execute->redirectStderr;
}
}  // namespace

rt::Task<PortPtr> DynamicPortAllocatorImpl::getNextAvailable(boost::asio::ip::address host, PortRange range) {
  co_return co_await AvailablePortFinder::instance().getNextAvailable(host, range);
}

OpenSshAskpassRunner::OpenSshAskpassRunner(ValidatedSshConfig validatedConfig,
                                           std::shared_ptr<SshExecutableValidator> executableValidator,
                                           std::shared_ptr<OpenSshConfig> openSshConfig,
                                           std::shared_ptr<SshCommandBuilder> commandBuilder,
                                           std::shared_ptr<DynamicPortAllocator> portAllocator, SshListeners sshListeners,
                                           rt::Scope scope)
    : validatedConfig_(std::move(validatedConfig)),
      executableValidator_(std::move(executableValidator)),
      openSshConfig_(std::move(openSshConfig)),
      commandBuilder_(std::move(commandBuilder)),
      portAllocator_(std::move(portAllocator)),
      sshListeners_(std::move(sshListeners)),
      scope_(std::move(scope)) {}

rt::Task<PortPtr> OpenSshAskpassRunner::allocateDynamicPortIfNeeded(const OpenSshCommand& command) {
  const auto* execute = std::get_if<open_ssh_command::Execute>(&command);
  if (!execute || !execute->withDynamicProxy) co_return nullptr;
  const PortRange range = openSshConfig_->getDynamicForwardingPortRangeOverride().value_or(PortRange(kDefaultPortFrom, 65535));
  try {
    co_return co_await portAllocator_->getNextAvailable(boost::asio::ip::address_v4::loopback(), range);
  } catch (const quill::util::IllegalStateException&) {
    throw SshDynamicPortForwardingException(range);
  }
}

rt::Task<std::shared_ptr<OpenSshProcess>> OpenSshAskpassRunner::createProcess(OpenSshCommand command) {
  const std::string& executable = validatedConfig_.executablePath;
  const SshValidationResult validation = executableValidator_->validate(executable);
  if (const auto* failure = std::get_if<validation_result::Failure>(&validation)) {
    throw SshExecutableException(executable, failure->problem);
  }
  PortPtr port = co_await allocateDynamicPortIfNeeded(command);
  const std::optional<int32_t> portNumber = port ? std::optional<int32_t>(port->port()) : std::nullopt;
  auto context = std::make_shared<SshContext>();
  auto cleanup = [port, context, listeners = sshListeners_]() -> rt::Task<void> {
    if (port) co_await port->release();
    for (const auto& listener : listeners) co_await listener->afterSsh(*context);
  };
  std::exception_ptr failure;
  std::shared_ptr<OpenSshProcess> process;
  try {
    std::vector<std::string> argv;
    if (const auto* execute = std::get_if<open_ssh_command::Execute>(&command)) {
      argv = commandBuilder_->buildExecCommand(executable, validatedConfig_.connectionInfo,
                                               execute->command.value_or(std::vector<std::string>{}),
                                               validatedConfig_.resolvedKeys.keysForCommandLine, portNumber,
                                               execute->allocatePty);
    } else {
      argv = commandBuilder_->buildSftpCommand(executable, validatedConfig_.connectionInfo,
                                               validatedConfig_.resolvedKeys.keysForCommandLine);
    }
    askpassLog()->info("Executing command " + joined(argv));
    context->id = randomUuid();
    context->environment = {{"SATCHEL_ASKPASS_SESSION_ID", context->id}};
    context->promptHandler = promptHandlerOf(command);
    for (const auto& listener : sshListeners_) co_await listener->beforeSsh(*context);
    ProcessDescription description{argv, commandBuilder_->buildEnvironment(validatedConfig_.connectionInfo, context->environment),
                                   redirectStderrOf(command)};
    process = createProcessImpl(command, context->id, std::move(description), portNumber);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The start failure is what the caller learns; a clean-up that fails as well is only logged.
    auto cleanupAfterFailure = [cleanup]() -> rt::Task<void> {
      try {
        co_await cleanup();
      } catch (...) {  // runs non-cancellable: only the clean-up's own failure comes here
        askpassLog()->info("Clean-up after a failed start failed", std::current_exception());
      }
    };
    co_await rt::WithContext(rt::NonCancellable(), cleanupAfterFailure);
    std::rethrow_exception(failure);
  }
  auto completion = [process, cleanup]() -> rt::Task<void> {
    std::exception_ptr ended;
    try {
      co_await process->awaitFinished();
    } catch (...) {  // kept only so that the clean-up below runs after a cancelled wait too
      ended = std::current_exception();
    }
    co_await rt::WithContext(rt::NonCancellable(), cleanup);
    (void)ended;  // a failed or cancelled wait still cleans up; nobody else is told
  };
  scope_.Launch(completion);
  co_return process;
}

std::shared_ptr<OpenSshProcess> OpenSshAskpassRunner::createProcessImpl(const OpenSshCommand& command, const std::string& id,
                                                                        ProcessDescription description,
                                                                        std::optional<int32_t> port) {
  while (true) {
    try {
      return std::make_shared<OpenSshProcess>(id, description.command, promptHandlerOf(command), port, description,
                                              validatedConfig_.sshAgentConflict, scope_,
                                              validatedConfig_.resolvedKeys.unreadableKeys);
    } catch (const quill::util::IOException&) {
      const std::string first = description.command.front();
      if (!std::holds_alternative<open_ssh_command::Sftp>(command) ||
          !OpenSshAskpassRunnerFuncs::isExecutableMissing(first, quill::util::EnvironmentVariable("PATH"))) {
        throw;
      }
      const fs::path program = quill::util::PathOfUtf8(first);
      if (!program.has_parent_path()) throw SftpClientMissingException(first, std::current_exception());
      description.command.front() = quill::util::Utf8OfPath(program.filename());
      askpassLog()->info("Executing command " + joined(description.command));
    }
  }
}

std::shared_ptr<OpenSshRunner> OpenSshRunnerFactoryImpl::create(ValidatedSshConfig validatedConfig,
                                                                std::shared_ptr<OpenSshConfig> openSshConfig,
                                                                SshListeners sshListeners) {
  return std::make_shared<OpenSshAskpassRunner>(std::move(validatedConfig), executableValidator_, std::move(openSshConfig),
                                                commandBuilder_, portAllocator_, std::move(sshListeners), appScope_);
}

bool OpenSshAskpassRunnerFuncs::isExecutableMissing(const std::string& executable, const std::optional<std::string>& path,
                                                    app::os::Os os) {
  const fs::path program = quill::util::PathOfUtf8(executable);
  std::error_code error;
  if (program.has_parent_path() || program.is_absolute()) return !fs::exists(program, error);
  const std::string text = path.value_or("");
  // Windows separates the entries at ";" alone (a ":" follows each drive letter); elsewhere ":" is
  // the system's separator, and ";" is taken as well.
  const char* separators = os == app::os::Os::Windows ? ";" : ";:";
  size_t at = 0;
  while (true) {
    const size_t end = text.find_first_of(separators, at);
    const std::string piece = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const fs::path candidate = piece.empty() ? program : quill::util::PathOfUtf8(piece) / program;
    if (fs::exists(candidate, error)) return false;
    if (end == std::string::npos) return true;
    at = end + 1;
  }
}

}  // namespace app::daemon::openssh::impl
