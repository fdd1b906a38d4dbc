#include "daemon/core/server/server.h"

#include "applib/logger/failure_text.h"
#include "applib/logger/logger.h"
#include "applib/network/uds.h"
#include "daemon/core/server/platform/touch_file.h"
#include "daemon/core/shared/features.h"
#include "daemon/core/shared/socket_path.h"
#include "kernel/base/native_text.h"

#include <filesystem>

namespace app::daemon::server {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::daemon::endpoints::runtime::server::HttpServer;
using app::daemon::shared::DaemonSocket;
using rt::Task;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("server");
  return logger;
}

Task<bool> touch(const fs::path& file) { co_return platform::touchFile(file); }

}  // namespace

ServerSettings ServerSettings::daemonDefaults() {
  return ServerSettings{quill::util::PathOfUtf8(DaemonSocket::socketPath()),
                        app::daemon::shared::TestFeaturesFuncs::socketFileWatchPeriod()};
}

Task<void> ServerFuncs::runServerSuspending(std::function<void()> onStarted, RoutingInstaller installer,
                                            ServerSettings settings) {
  co_await runServerSuspendingAndClassifyFailures(std::move(onStarted), installer, settings);
  for (;;) {
    std::function<void()> nothing;
    co_await runServerSuspendingAndClassifyFailures(std::move(nothing), installer, settings);
  }
}

Task<void> ServerFuncs::runServerSuspendingAndClassifyFailures(std::function<void()> onStarted,
                                                               const RoutingInstaller& installer,
                                                               const ServerSettings& settings) {
  std::exception_ptr failure;
  try {
    co_await runServerAndWatchSocketFile(std::move(onStarted), installer, settings);
    co_return;
  } catch (const ServerConfigurationFailure&) {
    throw;
  } catch (...) {
    // Classified below: the caller's own cancellation passes unwrapped, anything else is wrapped.
    failure = std::current_exception();
  }
  co_await rt::EnsureActive();
  throw ServerStartFailure(app::logger::failureText(failure), failure);
}

namespace {

// One server instance and what its connections use, shared with its run.
struct Instance {
  Routing routing;
  std::optional<HttpServer> http;
};

Task<void> serveInstance(std::shared_ptr<Instance> instance, std::function<void()> started) {
  co_await instance->http->run(std::move(started));
}

// No new connection; the calls in progress get the grace period to end, then they are cancelled. A
// call that has not ended by the hard time-out (one stuck in blocking work, which no cancellation
// reaches) is left to the instance's own task: the stop returns, and that task, which owns all the
// call can reach, ends after it.
Task<void> stopInstance(std::shared_ptr<Instance> instance, rt::JobPtr server, ServerSettings settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.stopTimeout;
  instance->http->stopAccepting();
  auto join = [server]() -> Task<void> { co_await rt::Join(server); };
  const auto endedInGrace = co_await rt::WithTimeoutOrNull(settings.stopGracePeriod, join);
  if (endedInGrace) co_return;
  server->Cancel("Server stopped");
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  if (left > std::chrono::nanoseconds::zero()) {
    const auto endedAfterCancel = co_await rt::WithTimeoutOrNull(left, join);
    if (endedAfterCancel) co_return;
  }
  log()->warn("Server did not stop in time; its remaining calls end on their own");
}

}  // namespace

Task<void> ServerFuncs::runServerAndWatchSocketFile(std::function<void()> onStarted, const RoutingInstaller& installer,
                                                    const ServerSettings& settings) {
  auto instance = std::make_shared<Instance>();
  try {
    installer(instance->routing);
  } catch (...) {
    // The installer does not suspend, so no cancellation comes out of it.
    const auto cause = std::current_exception();
    throw ServerConfigurationFailure(app::logger::failureText(cause), cause);
  }
  DaemonSocket::createSocketDirectories(settings.socketPath);
  instance->http.emplace(settings.socketPath, instance->routing);
  const rt::Context own = co_await rt::CurrentContext();
  const rt::JobPtr caller = own.job_ptr();
  std::exception_ptr failure;
  // The instance runs as a task of its own, with the caller's context but no parent: the caller's
  // cancellation reaches the watch only, so that the stop still gives the calls in progress their grace
  // period, and the stop can leave a stuck call behind without this run waiting for it. The task holds
  // the instance, whose routes hold what the calls use, and its context: a call that ends late touches
  // nothing this run frees. It runs on the shared pool, never on a loop of the caller's that may end.
  auto run = [&]() -> Task<void> {
    rt::CompletableDeferred<void> listening;
    std::function<void()> started = [listening] { listening.Complete(); };
    const auto server = rt::Scope(own.Minus(&rt::Job::kKey) + rt::Context(rt::dispatchers::Default())).Async(serveInstance(instance, std::move(started)));
    auto watch = [&]() -> Task<void> {
      co_await rt::CoroutineScope([&](rt::Scope watching) -> Task<void> {
        // The instance ending by itself (failing to bind, for one) ends the run with its failure.
        const auto serverEnded = watching.Launch([server]() -> Task<void> {
          co_await server.Await();
          throw quill::util::IllegalStateException("The server ended by itself");
        });
        co_await listening.Await();
        co_await app::network::UnixDomainSocketsUtil::safeSetPermissions(settings.socketPath);
        if (onStarted) onStarted();
        for (bool present = true; present;) {
          co_await rt::Delay(settings.watchPeriod);
          present = co_await safeUpdateLastModified(settings.socketPath);
        }
        log()->warn("Daemon socket was not present, recreating server");
        serverEnded->Cancel();
      });
    };
    try {
      co_await rt::WithContext(caller, watch);
    } catch (...) {  // kept: the instance stops in every case, then the failure (cancellation too) rethrows
      failure = std::current_exception();
    }
    co_await stopInstance(instance, server.job(), settings);
  };
  co_await rt::WithContext(rt::NonCancellable(), run);
  if (failure) std::rethrow_exception(failure);
}

Task<bool> ServerFuncs::safeUpdateLastModified(fs::path socketFile) {
  try {
    auto onBlocking = [&]() -> Task<bool> { co_return co_await touch(socketFile); };
    auto onPool = rt::WithContext(rt::Context(rt::dispatchers::Blocking()), onBlocking);
    co_return co_await onPool;
  } catch (...) {
    const auto failure = std::current_exception();
    if (rt::IsCancellation(failure)) throw;
    log()->error("Unable to update last modified", failure);
    co_return false;
  }
}

std::optional<std::string> ExtensionCallerFuncs::getExtensionCaller(Call& call) {
  const auto found = call.attributes().find(kExtensionCallerKey);
  if (found == call.attributes().end()) return std::nullopt;
  return found->second;
}

}  // namespace app::daemon::server
