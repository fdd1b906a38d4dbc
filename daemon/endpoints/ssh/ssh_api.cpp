#include "daemon/endpoints/ssh/ssh_api.h"

#include "applib/logger/logger.h"
#include "daemon/endpoints/ssh/conversions.h"
#include "daemon/openssh/impl/listener.h"

#include <chrono>

namespace app::daemon::endpoints::ssh {

namespace rt = quill::runtime;
using app::daemon::openssh::impl::OpenSshProcess;

namespace {

// Made before main: made at its first use, on a pool thread, it would stay on that thread's heap.
const auto kApiLogger = app::logger::taggedLogger("DaemonSshApiServerImpl");
const std::shared_ptr<app::logger::TaggedLogger>& apiLog() { return kApiLogger; }

}  // namespace

// ---- the service ----

model::ConnectResponse DaemonSshApiServerImpl::connect(model::ConnectRequest request) {
  try {
    const SshConnectionContext context = registry_->register_(ModelConversionsFuncs::toDomain(request.connectionInfo));
    prompts_->getOrCreate(context.connectionHandle);
    return model::ConnectSuccess{context.connectionHandle};
  } catch (...) {
    return model::ConnectError{ModelConversionsFuncs::toApi(std::current_exception())};
  }
}

Task<model::ExecuteCommandResponse> DaemonSshApiServerImpl::executeCommand(model::ExecuteCommandRequest request) {
  const SshConnectionContext context = registry_->get(request.connectionHandle);
  const std::string processId = app::daemon::openssh::impl::randomUuid().substr(0, 8);
  std::shared_ptr<OpenSshProcess> process;
  std::exception_ptr failure;
  try {
    const auto bridge = prompts_->get(request.connectionHandle);
    std::optional<app::network::PortRange> range;
    if (request.dynamicProxyPortRange) range.emplace(request.dynamicProxyPortRange->start, request.dynamicProxyPortRange->end);
    auto config = std::make_shared<ApiOpenSshConfigImpl>(bridge, range, app::daemon::openssh::SshOutputDumpFilter::NoOp());
    const auto connection = co_await connections_->connect(config, context.connectionInfo);
    process = co_await connection->executeCommand(request.command, request.allocatePty.value_or(false),
                                                  request.allocateDynamicProxy.value_or(false),
                                                  request.redirectStderrToStdout.value_or(false));
    const std::pair<std::string, std::string> paths = co_await tracker_->track(request.connectionHandle, processId, process);
    co_return model::ExecuteCommandSuccess{processId, paths.first, paths.second, process->getDynamicForwardingPort()};
  } catch (...) {
    failure = std::current_exception();
  }
  // A command whose sockets or record could not be made would run unseen by anyone.
  if (process && !tracker_->findProcess(processId)) process->close(true);
  if (rt::IsCancellation(failure)) std::rethrow_exception(failure);  // the caller went: no answer to give
  co_return model::ExecuteCommandError{ModelConversionsFuncs::toApi(failure)};
}

Task<model::CloseInputResponse> DaemonSshApiServerImpl::closeInput(model::CloseInputRequest request) {
  try {
    const bool closed = co_await tracker_->closeInput(request.connectionHandle, request.processId);
    co_return model::CloseInputResponse{closed};
  } catch (...) {
    rt::RethrowCancellation();
    apiLog()->warn("Failed to close input for process " + request.processId, std::current_exception());
  }
  co_return model::CloseInputResponse{false};
}

Task<model::TerminateCommandResponse> DaemonSshApiServerImpl::terminateCommand(model::TerminateCommandRequest request) {
  try {
    const bool terminated = co_await tracker_->terminateProcess(request.connectionHandle, request.processId);
    co_return model::TerminateCommandResponse{terminated};
  } catch (...) {
    rt::RethrowCancellation();
    apiLog()->warn("Failed to terminate process " + request.processId, std::current_exception());
  }
  co_return model::TerminateCommandResponse{false};
}

Task<model::SetCommandKeepAliveResponse> DaemonSshApiServerImpl::setCommandKeepAlive(model::SetCommandKeepAliveRequest request) {
  const bool found = co_await tracker_->setCommandKeepAlive(request.connectionHandle, request.processId, request.keepAlive);
  co_return model::SetCommandKeepAliveResponse{found};
}

// ---- the events stream ----

Task<void> DaemonSshWsApiServerImpl::events(std::string connectionHandle, Channel<ws::PromptResponse> incoming,
                                            Channel<ws::SshEventMessage> outgoing) {
  const auto bridge = prompts_->get(connectionHandle);
  const auto processEvents = tracker_->getAggregatedProcessEvents(connectionHandle);
  const auto session = [&](rt::Scope scope) -> Task<void> {
    scope.Launch([&]() -> Task<void> {
      while (true) {
        auto next = co_await incoming.ReceiveCatching();
        if (next.IsClosed()) co_return;
        co_await bridge->processResponse(std::move(next.Value()));
      }
    });
    scope.Launch([&]() -> Task<void> {
      const auto send = [&](ws::PromptEvent event) -> Task<void> {
        ws::SshEventMessage message = ws::ssh_event_message::PromptEventMessage{std::move(event)};
        co_await outgoing.Send(std::move(message));
      };
      co_await bridge->getSshEvents().Collect(send);
    });
    scope.Launch([&]() -> Task<void> {
      const auto send = [&](ws::ProcessEvent event) -> Task<void> {
        ws::SshEventMessage message = ws::ssh_event_message::ProcessEventMessage{std::move(event)};
        co_await outgoing.Send(std::move(message));
      };
      co_await processEvents.Collect(send);
    });
    co_return;
  };
  co_await rt::CoroutineScope(session);
}

}  // namespace app::daemon::endpoints::ssh
