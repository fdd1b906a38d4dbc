#include "daemon/core/server/server.h"

#include "applib/logger/failure_text.h"
#include "applib/logger/logger.h"
#include "applib/network/uds.h"
#include "daemon/core/shared/features.h"
#include "daemon/core/shared/socket_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <utime.h>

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

Task<bool> touch(const fs::path& file) {
  if (::utime(file.c_str(), nullptr) == 0) co_return true;
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) co_return false;
  throw std::system_error(error, std::generic_category(), "utime " + file.string());
}

}  // namespace

ServerSettings ServerSettings::daemonDefaults() {
  return ServerSettings{DaemonSocket::socketPath(), app::daemon::shared::TestFeaturesFuncs::socketFileWatchPeriod()};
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
    failure = std::current_exception();
  }
  co_await rt::EnsureActive();  // a cancellation of the caller passes unwrapped
  if (rt::IsCancellation(failure)) std::rethrow_exception(failure);
  throw ServerStartFailure(app::logger::failureText(failure), failure);
}

Task<void> ServerFuncs::runServerAndWatchSocketFile(std::function<void()> onStarted, const RoutingInstaller& installer,
                                                    const ServerSettings& settings) {
  Routing routing;
  try {
    installer(routing);
  } catch (...) {
    const auto cause = std::current_exception();
    throw ServerConfigurationFailure(app::logger::failureText(cause), cause);
  }
  DaemonSocket::createSocketDirectories(settings.socketPath);
  HttpServer http(settings.socketPath, routing);
  co_await rt::CoroutineScope([&](rt::Scope scope) -> Task<void> {
    rt::CompletableDeferred<void> listening;
    std::function<void()> started = [listening] { listening.Complete(); };
    auto server = scope.Async([&]() -> Task<void> { co_await http.run(started); });
    co_await listening.Await();
    co_await app::network::UnixDomainSocketsUtil::safeSetPermissions(settings.socketPath);
    if (onStarted) onStarted();
    for (bool present = true; present;) {
      co_await rt::Delay(settings.watchPeriod);
      present = co_await safeUpdateLastModified(settings.socketPath);
    }
    log()->warn("Daemon socket was not present, recreating server");
    auto stop = [server]() -> Task<void> { co_await rt::CancelAndJoin(server.job()); };
    co_await rt::WithTimeoutOrNull(std::chrono::milliseconds(3000), stop);
  });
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
