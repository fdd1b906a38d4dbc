#include "daemon/core/launcher/recovery.h"

#include "applib/worker/duration_text.h"
#include "daemon/core/launcher/installation_funcs.h"
#include "daemon/core/launcher/service_client.h"
#include "daemon/core/shared/features.h"
#include "daemon/core/shared/process_token.h"
#include "daemon/core/shared/socket_path.h"
#include "daemon/endpoints/runtime/client/http_client.h"
#include "daemon/endpoints/runtime/shared/failures.h"
#include "daemon/endpoints/system/system_api.h"
#include "kernel/runtime/runtime.h"

namespace app::daemon::launcher {

namespace rt = quill::runtime;
using app::daemon::runtime::StartupPhase;
using app::daemon::runtime::StartupProcessInfoFuncs;
using app::logger::Level;
using app::worker::durationText;
using std::chrono::nanoseconds;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& recoveryLog() {
  static const auto logger = app::logger::taggedLogger("recovery");
  return logger;
}
const std::shared_ptr<app::logger::TaggedLogger>& shutdownLog() {
  static const auto logger = app::logger::taggedLogger("shutdown");
  return logger;
}

std::string ageText(std::optional<nanoseconds> age) { return age ? durationText(*age) : "null"; }

bool isConnectionError(const std::exception_ptr& failure) {
  namespace endpoint = app::daemon::endpoints::runtime::shared;
  return quill::util::FindCause<endpoint::SocketException>(failure) ||
         quill::util::FindCause<endpoint::SocketTimeoutException>(failure) ||
         quill::util::FindCause<endpoint::EndOfStreamException>(failure) ||
         quill::util::FindCause<endpoint::ClosedStreamException>(failure);
}

}  // namespace

std::optional<nanoseconds> RecoveryFuncs::age(const ProcessHandle& process) { return process.age(); }

RecoveryVerdict RecoveryFuncs::judge(const DaemonStartupProcessInfo& info, std::optional<nanoseconds> osAge, nanoseconds limit) {
  const std::string record = info.text();
  const std::string t = durationText(limit);
  if (info.phase == StartupPhase::SERVER_RESTARTING) {
    return {false, Level::DEBUG, "Main process is restarting, not killing while it does not respond: " + record};
  }
  if (info.phase == StartupPhase::SERVER_STARTED) {
    if (!osAge || *osAge > limit) {
      return {true, Level::WARN, "Main process server started but does not respond (OS process age " + ageText(osAge) + "): " + record};
    }
    return {false, Level::DEBUG,
            "Main process server started but does not respond (OS process age " + ageText(osAge) + "), giving it until " + t +
                ": " + record};
  }
  if (nanoseconds(info.ageNanos) > limit) return {true, Level::WARN, "Main process did not become responsive in " + t + ": " + record};
  if (!osAge) return {};
  if (*osAge > limit) {
    return {true, Level::WARN,
            "Main process is frozen and did not become responsive in " + t + " (OS process age " + ageText(osAge) + "): " + record};
  }
  return {};
}

std::optional<DaemonProcess> RecoveryFuncs::findUnresponsiveMainProcessToKill() {
  auto process = StartupProcessInfoFuncs::findDaemonProcessSafe();
  if (!process) {
    recoveryLog()->debug("Cannot find main process");
    return std::nullopt;
  }
  const auto verdict = judge(process->info, age(process->handle), app::daemon::shared::FeaturesFuncs::daemonStartupTimeout());
  if (verdict.message) recoveryLog()->log(verdict.level, verdict.message, nullptr);
  if (!verdict.kill) return std::nullopt;
  return process;
}

void RecoveryFuncs::killSafe(const DaemonProcess& process) {
  try {
    recoveryLog()->warn("Killing main process: " + process.info.text());
    InstallationFuncs::kill(process.handle);
  } catch (...) {
    recoveryLog()->warn("Cannot kill main process: " + process.info.text(), std::current_exception());
  }
}

Task<bool> ShutdownFuncs::requestShutdownSafe(std::string socketPath) {
  namespace client = app::daemon::endpoints::runtime::client;
  auto http = serviceClient(socketPath);
  std::exception_ptr failure;
  try {
    auto request = http->request(client::http::verb::post, "http://localhost/internal/shutdown");
    const app::daemon::endpoints::system::model::ShutdownRequest body{
        "update", app::daemon::shared::ProcessTokenFuncs::currentProcessToken()};
    client::ExtensionsFuncs::setJsonBody(request, body);
    auto answer = co_await http->send(std::move(request));
    http->close();
    shutdownLog()->info("POST /internal/shutdown -> " + std::to_string(answer.result_int()) + " " + std::string(answer.reason()));
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  http->close();
  co_await rt::EnsureActive();
  if (isConnectionError(failure)) {
    shutdownLog()->debug("POST /internal/shutdown failed", failure);
  } else {
    shutdownLog()->warn("POST /internal/shutdown failed", failure);
  }
  co_return false;
}

Task<void> ShutdownFuncs::doShutdownMainProcess() {
  const std::string socketPath = app::daemon::runtime::SocketInfoFuncs::readDaemonSocketInfoSafe().value_or(
      app::daemon::shared::DaemonSocket::socketPath());
  const bool requested = co_await requestShutdownSafe(socketPath);
  if (!requested) co_return;
  const auto process = StartupProcessInfoFuncs::findDaemonProcessSafe();
  if (!process) {
    shutdownLog()->info("Existing daemon process exited gracefully.");
    co_return;
  }
  // Short bounded waits, so that the caller's time limit can cancel between them.
  while (!InstallationFuncs::awaitProcessExit(process->handle, std::chrono::milliseconds(100))) co_await rt::Yield();
  shutdownLog()->info("Existing daemon process exited gracefully: " + process->info.text());
}

Task<void> ShutdownFuncs::shutdownMainProcess() {
  const bool finished = co_await rt::WithTimeoutOrNull(kShutdownLimit, []() -> Task<void> { co_await doShutdownMainProcess(); });
  if (!finished) {
    shutdownLog()->warn("Shutdown timed out after " + durationText(kShutdownLimit) + "; falling back to kill loop");
  }
}

}  // namespace app::daemon::launcher
