#include "daemon/ombrix/session.h"

#include "applib/logger/failure_text.h"
#include "daemon/ombrix/visit.h"
#include "daemon/sshdeploy/connection.h"
#include "kernel/base/cancellation.h"

#include <openssl/rand.h>

#include <cmath>
#include <random>

namespace app::daemon::ombrix {

namespace rt = quill::runtime;
namespace cs = connection_state;
namespace st = statuses::status;
using rt::Task;

namespace {

constexpr std::chrono::seconds kAgentKillLimit{30};


bool isCurrentTaskCancelled(const rt::Scope& scope) { return !scope.IsActive(); }

}  // namespace

std::string randomUuidText() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw quill::util::IllegalStateException("No random bytes for a session id");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string toString(const OmbrixSessionConnectionState& state) {
  return std::visit(Overloaded{
                        [](const cs::DisconnectedInitial&) -> std::string { return "DisconnectedInitial"; },
                        [](const cs::Connected&) -> std::string { return "Connected"; },
                        [](const cs::DisconnectedAfterExit& s) -> std::string {
                          return "DisconnectedAfterExit(exitCode=" + std::to_string(s.exitCode) + ")";
                        },
                        [](const cs::Finished&) -> std::string { return "Finished"; },
                    },
                    state);
}

OmbrixSession::OmbrixSession(rt::Scope parentScope, std::string sessionId, std::shared_ptr<SshConnection> connection, std::string version,
                             OmbrixDeploymentSettings settings, std::shared_ptr<statuses::OmbrixDeploymentProcessTracker> processTracker,
                             std::shared_ptr<OmbrixDeployer> deployer, std::shared_ptr<OmbrixResourceProvider> resourceProvider,
                             ReconnectDelay reconnectDelay, BeforeProcessAccepted beforeProcessAccepted)
    : parentScope_(std::move(parentScope)),
      sessionId_(std::move(sessionId)),
      connection_(std::move(connection)),
      version_(std::move(version)),
      settings_(std::move(settings)),
      tracker_(std::move(processTracker)),
      deployer_(std::move(deployer)),
      resourceProvider_(std::move(resourceProvider)),
      reconnectDelay_(std::move(reconnectDelay)),
      beforeProcessAccepted_(std::move(beforeProcessAccepted)),
      log_(app::logger::taggedLogger("OmbrixSession")),
      sessionScope_(rt::MakeScope(parentScope_.context(), rt::JobKind::kSupervising, "Ombrix-session-" + sessionId_)) {
  if (!connection_) throw quill::util::IllegalArgumentException("connection");
  if (!tracker_) throw quill::util::IllegalArgumentException("processTracker");
  if (!deployer_) throw quill::util::IllegalArgumentException("deployer");
  if (!resourceProvider_) throw quill::util::IllegalArgumentException("resourceProvider");
  if (!reconnectDelay_) throw quill::util::IllegalArgumentException("reconnectDelay");
  if (!beforeProcessAccepted_) throw quill::util::IllegalArgumentException("beforeProcessAccepted");
}

std::exception_ptr OmbrixSession::stoppedByClient() const {
  return std::make_exception_ptr(rt::CancellationException("Ombrix session " + sessionId_ + " was stopped by the client"));
}

void OmbrixSession::start() {
  auto self = shared_from_this();
  auto body = [self]() -> Task<void> {
    std::exception_ptr failure;
    try {
      co_await self->runSession();
    } catch (...) {  // the session's end runs on every way out; the failure (a cancellation too) is rethrown
      failure = std::current_exception();
    }
    self->closeActiveProcessIfPresent();
    // The scope's job has no body of its own: it ends once its remaining tasks have.
    self->sessionScope_.job()->Cancel();
    self->sessionScope_.job()->Complete();
    if (failure) std::rethrow_exception(failure);
  };
  sessionJob_ = sessionScope_.Launch(body, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("Ombrix-deploy-" + sessionId_))));
}

Task<void> OmbrixSession::runSession() {
  while (true) {
    const OmbrixSessionConnectionState state = connectionState_.Get();
    if (std::holds_alternative<cs::Finished>(state)) co_return;
    if (std::holds_alternative<cs::DisconnectedInitial>(state)) {
      co_await doDeploy();
    } else if (std::holds_alternative<cs::Connected>(state)) {
      co_await awaitClosedProcess();
    } else {
      co_await doReconnect(std::get<cs::DisconnectedAfterExit>(state).exitCode);
    }
    // Each handler leaves a new state behind; one that did not waits for the next change.
    if (connectionState_.Get() == state) {
      const auto changed = [state](const OmbrixSessionConnectionState& s) { return !(s == state); };
      co_await connectionState_.Watch().First(changed);
    }
  }
}

Task<void> OmbrixSession::doDeploy() {
  auto attempt = co_await deployOnce(true, 0);
  if (!attempt) {
    connectionState_.Set(cs::Finished{});
    co_return;
  }
  co_await acceptDeployment(std::move(*attempt));
}

Task<OmbrixSession::DeploymentAttempt> OmbrixSession::deployAttempt() {
  const auto dist = co_await getDistribution();
  auto variables = prepareEnvironmentVariables(dist);
  deploy::OmbrixDeploymentContext context{sessionId_, sessionScope_, connection_, std::move(variables), dist, settings_.localSnapshotPath,
                                          tracker_, settings_.tlsServerData};
  auto deployment = co_await deployer_->deploy(std::move(context));
  const auto proxyPort = deployment.process->getDynamicForwardingPort();
  if (!proxyPort) {
    // Nothing would ever track this process.
    deployment.process->close(true);
    throw quill::util::IllegalStateException("Ombrix deployment did not allocate a dynamic proxy port for session " + sessionId_);
  }
  log_->info("Ombrix deployment started with ID: " + sessionId_ + " on port " + std::to_string(deployment.remotePort));
  co_return DeploymentAttempt{deployment.process, deployment.remotePort, *proxyPort, deployment.agentPid};
}

Task<std::optional<OmbrixSession::DeploymentAttempt>> OmbrixSession::deployOnce(bool initialDeployment, int32_t attempt) {
  std::exception_ptr failure;
  try {
    co_return co_await deployAttempt();
  } catch (...) {  // cancellations pass on below; every other failure is reported
    failure = std::current_exception();
  }
  if (rt::IsCancellation(failure)) std::rethrow_exception(failure);
  if (!errors::asDeployError(failure)) failure = std::make_exception_ptr(errors::Unexpected(failure));
  co_await onDeployFailure(initialDeployment, attempt, failure);
  co_return std::nullopt;
}

Task<void> OmbrixSession::onDeployFailure(bool initialDeployment, int32_t attempt, std::exception_ptr error) {
  if (initialDeployment && !clientStopRequested_.load()) {
    log_->error("Ombrix deployment failed with ID: " + sessionId_, error);
    statuses::OmbrixDeploymentStatus failed = st::FailedToDeployOmbrix{error};
    co_await tracker_->updateStatus(std::move(failed));
    co_return;
  }
  log_->warn("Ombrix reconnect attempt " + std::to_string(attempt) + " failed for session " + sessionId_, error);
}

deploy::DeployVariables OmbrixSession::prepareEnvironmentVariables(const download::OmbrixDistribution& dist) {
  deploy::DeployVariables out;
  for (const auto& platform : deploy::OmbrixOsConsts::instance().platforms()) {
    out.emplace_back("cli_exec_" + platform.unameKey, platform.executableName);
  }
  for (auto& entry : settings_.asEnv()) out.push_back(std::move(entry));
  std::string sha1;
  if (dist.sha1) {
    sha1 = *dist.sha1;
  } else if (settings_.localSnapshotPath) {
    log_->warn("Could not get sha1 for version " + version_);
    sha1 = "unsupported";
  } else {
    log_->error("Could not get sha1 for version " + version_);
    std::string details = "sha1 is not provided for " + dist.link;
    if (dist.sha1Problem) details += " (" + *dist.sha1Problem + ")";
    throw errors::InvalidInlineDownloadSetup(details);
  }
  out.emplace_back("min_free_mb", "50");
  out.emplace_back("cli_url", dist.link);
  out.emplace_back("cli_sha1", sha1);
  out.emplace_back("cli_version", version_);
  return out;
}

Task<download::OmbrixDistribution> OmbrixSession::getDistribution() {
  if (distribution_) co_return *distribution_;
  if (settings_.localSnapshotPath) {
    // A local build is uploaded by the daemon: the repository is never asked.
    distribution_ = download::OmbrixDistribution{resourceProvider_->getArchiveLinkForVersion(version_), std::nullopt,
                                                 std::string("a local build needs no checksum")};
    co_return *distribution_;
  }
  auto found = co_await resourceProvider_->getDistribution(version_);
  distribution_ = found;
  co_return found;
}

Task<void> OmbrixSession::acceptUnderLock(const DeploymentAttempt& attempt) {
  co_await rt::EnsureActive();
  if (clientStopRequested_.load()) std::rethrow_exception(stoppedByClient());
  {
    std::lock_guard lock(activeMutex_);
    if (activeProcess_) {
      throw quill::util::IllegalStateException("Ombrix session " + sessionId_ +
                                               " attempted to accept a new process while another process is still active");
    }
    activeProcess_ = attempt.process;
    activeAgentPid_ = attempt.agentPid;
  }
  statuses::OmbrixDeploymentStatus deployed = st::SuccessfullyDeployedOmbrix{attempt.remotePort, attempt.localProxyPort};
  co_await tracker_->updateStatus(std::move(deployed));
  connectionState_.Set(cs::Connected{});
}

Task<void> OmbrixSession::acceptDeployment(DeploymentAttempt attempt) {
  std::exception_ptr failure;
  try {
    co_await beforeProcessAccepted_();
    auto self = shared_from_this();
    const auto accept = [self, &attempt]() { return self->acceptUnderLock(attempt); };
    co_await processMutex_.WithLock(accept);
  } catch (...) {  // the rejected process is closed first; the failure (a cancellation too) is rethrown
    failure = std::current_exception();
  }
  if (!failure) co_return;
  closeRejectedProcess(attempt.process, rt::IsCancellation(failure) ? !clientStopRequested_.load() : true);
  if (clientStopRequested_.load()) co_await endAgent(attempt.agentPid);
  std::rethrow_exception(failure);
}

Task<void> OmbrixSession::awaitClosedProcess() {
  auto process = currentActiveProcess();
  const int32_t exitCode = co_await process->awaitFinished();
  // A cancelled wait leaves the process to `stop` or the session's end, which close it and end its agent.
  co_await rt::EnsureActive();
  clearActiveProcess(process);
  connectionState_.Set(cs::DisconnectedAfterExit{exitCode});
}

Task<void> OmbrixSession::doReconnect(int32_t exitCode) {
  co_await rt::EnsureActive();
  if (settings_.autoReconnect) {
    co_await reconnect();
    co_return;
  }
  statuses::OmbrixDeploymentStatus stopped = st::OmbrixStopped{exitCode};
  co_await tracker_->updateStatus(std::move(stopped));
  connectionState_.Set(cs::Finished{});
}

Task<void> OmbrixSession::reconnect() {
  int32_t failures = 0;
  while (true) {
    auto attempt = co_await deployOnce(false, failures + 1);
    if (attempt) {
      co_await acceptDeployment(std::move(*attempt));
      co_return;
    }
    ++failures;
    co_await rt::Delay(reconnectDelay_(failures));
  }
}

std::shared_ptr<SshProcess> OmbrixSession::currentActiveProcess() {
  std::lock_guard lock(activeMutex_);
  if (activeProcess_) return activeProcess_;
  if (clientStopRequested_.load()) std::rethrow_exception(stoppedByClient());
  if (isCurrentTaskCancelled(sessionScope_)) throw rt::CancellationException("Ombrix session " + sessionId_ + " was cancelled");
  throw quill::util::IllegalStateException("Ombrix session " + sessionId_ + " is connected without an active process");
}

void OmbrixSession::clearActiveProcess(const std::shared_ptr<SshProcess>& process) {
  std::lock_guard lock(activeMutex_);
  if (activeProcess_ == process) {
    activeProcess_.reset();
    activeAgentPid_.reset();
  }
}

void OmbrixSession::closeActiveProcessIfPresent() {
  std::shared_ptr<SshProcess> taken;
  {
    std::lock_guard lock(activeMutex_);
    taken = std::move(activeProcess_);
    activeProcess_.reset();
  }
  if (taken) taken->close(false);
}

void OmbrixSession::closeRejectedProcess(const std::shared_ptr<SshProcess>& process, bool force) {
  clearActiveProcess(process);
  process->close(force);
}

// The agent is its own session on the host and outlives its SSH process: it is ended by its pid.
Task<void> OmbrixSession::endAgent(std::optional<int32_t> pid) {
  if (!pid || *pid <= 1) co_return;
  std::exception_ptr failure;
  try {
    auto connection = connection_;
    auto kill = [connection, pid]() -> Task<void> {
      std::vector<std::string> words{"kill", std::to_string(*pid)};
      auto process = co_await connection->executeCommand(std::move(words), true, false, false);
      co_await app::daemon::ssh::deploy::awaitOrKill(process, kAgentKillLimit);
    };
    co_await rt::WithContext(rt::NonCancellable(), kill);
  } catch (...) {  // runs without cancellation; a failed kill is only logged
    failure = std::current_exception();
  }
  if (failure) log_->warn("Could not end the Ombrix agent " + std::to_string(*pid) + " of session " + sessionId_, failure);
}

Task<void> OmbrixSession::stop() {
  clientStopRequested_.store(true);
  sessionScope_.job()->Cancel("Ombrix session " + sessionId_ + " was stopped by the client");
  std::shared_ptr<SshProcess> taken;
  std::optional<int32_t> pid;
  auto self = shared_from_this();
  auto underLock = [self, &taken, &pid]() -> Task<void> {
    if (!statuses::isTerminal(self->tracker_->getCurrentStatus())) {
      statuses::OmbrixDeploymentStatus stopped = st::ReconnectStopped{st::ReconnectStopReason::CLIENT_STOP};
      co_await self->tracker_->updateStatus(std::move(stopped));
    }
    std::lock_guard lock(self->activeMutex_);
    taken = std::move(self->activeProcess_);
    self->activeProcess_.reset();
    pid = self->activeAgentPid_;
    self->activeAgentPid_.reset();
  };
  co_await processMutex_.WithLock(underLock);
  if (taken) taken->close(false);
  co_await endAgent(pid);
  co_await awaitFinished();
}

Task<void> OmbrixSession::awaitFinished() {
  if (sessionJob_) co_await rt::Join(sessionJob_);
}

OmbrixConnectionService::OmbrixConnectionService(rt::Scope coroutineScope)
    : OmbrixConnectionService(std::move(coroutineScope), deploy::DefaultOmbrixDeployer::shared(),
                              download::PackagesOmbrixResourceProvider::shared(), defaultReconnectDelay,
                              []() -> Task<void> { co_return; }) {}

OmbrixConnectionService::OmbrixConnectionService(rt::Scope coroutineScope, std::shared_ptr<OmbrixDeployer> deployer,
                                                 std::shared_ptr<OmbrixResourceProvider> resourceProvider, ReconnectDelay reconnectDelay,
                                                 BeforeProcessAccepted beforeProcessAccepted)
    : coroutineScope_(std::move(coroutineScope)),
      deployer_(std::move(deployer)),
      resourceProvider_(std::move(resourceProvider)),
      reconnectDelay_(std::move(reconnectDelay)),
      beforeProcessAccepted_(std::move(beforeProcessAccepted)) {
  if (!deployer_) throw quill::util::IllegalArgumentException("deployer");
  if (!resourceProvider_) throw quill::util::IllegalArgumentException("resourceProvider");
  if (!reconnectDelay_) throw quill::util::IllegalArgumentException("reconnectDelay");
  if (!beforeProcessAccepted_) throw quill::util::IllegalArgumentException("beforeProcessAccepted");
}

std::chrono::milliseconds OmbrixConnectionService::reconnectDelayWith(int32_t attempt, double jitter) {
  const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(attempt) - 1, 0, 30);
  const double seconds = std::ldexp(1.0, static_cast<int>(n)) * (1.0 + jitter);
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0));
}

std::chrono::milliseconds OmbrixConnectionService::defaultReconnectDelay(int32_t attempt) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(0.0, 0.25);
  return reconnectDelayWith(attempt, jitter(random));
}

Task<std::string> OmbrixConnectionService::startDeploy(std::shared_ptr<SshConnection> connection, std::string version,
                                                       OmbrixDeploymentSettings settings) {
  if (!isValidOmbrixVersion(version)) throw quill::util::IllegalArgumentException("Invalid Ombrix version: " + version);
  const std::string sessionId = randomUuidText();
  auto tracker = co_await statuses::OmbrixDeploymentTrackerRegistry::instance().create(sessionId);
  auto session = std::make_shared<OmbrixSession>(coroutineScope_, sessionId, std::move(connection), std::move(version), std::move(settings),
                                                 tracker, deployer_, resourceProvider_, reconnectDelay_, beforeProcessAccepted_);
  {
    std::lock_guard lock(sessions_->mutex);
    if (!sessions_->byId.emplace(sessionId, session).second) {
      throw quill::util::IllegalStateException("Ombrix deployment session already exists: " + sessionId);
    }
  }
  session->start();
  auto cleanup = [sessions = sessions_, session, sessionId]() -> Task<void> {
    co_await session->awaitFinished();
    std::lock_guard lock(sessions->mutex);
    auto it = sessions->byId.find(sessionId);
    if (it != sessions->byId.end() && it->second == session) sessions->byId.erase(it);
  };
  coroutineScope_.Launch(cleanup, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("Ombrix-cleanup-" + sessionId))));
  co_return sessionId;
}

std::shared_ptr<OmbrixSession> OmbrixConnectionService::sessionOrNull(const std::string& sessionId) const {
  std::lock_guard lock(sessions_->mutex);
  auto it = sessions_->byId.find(sessionId);
  return it == sessions_->byId.end() ? nullptr : it->second;
}

Task<bool> OmbrixConnectionService::terminateSession(std::string sessionId) {
  auto session = sessionOrNull(sessionId);
  if (session) {
    co_await session->stop();
    co_return true;
  }
  auto tracker = statuses::OmbrixDeploymentTrackerRegistry::instance().getStatusFlowOrNull(sessionId);
  if (!tracker) co_return false;
  const auto current = tracker->getCurrentStatus();
  co_return std::holds_alternative<st::ReconnectStopped>(current);
}

}  // namespace app::daemon::ombrix
