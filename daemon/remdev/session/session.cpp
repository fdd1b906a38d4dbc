#include "daemon/remdev/session/session.h"

#include "applib/logger/logger.h"
#include "daemon/remdev/control/control_channel.h"
#include "daemon/remdev/deploy/connection_counter.h"
#include "daemon/remdev/session/manager_steps.h"
#include "daemon/remdev/session/session_entity.h"
#include "daemon/remdev/session/watching.h"
#include "kernel/transactor/change_funcs.h"

namespace app::daemon::endpoints::remDev::server::session {

namespace rt = quill::runtime;
namespace ds = deploy::status::deployment_state;
namespace cr = deploy::command_result;
using namespace session_state;
using quill::kernel::ChangeFuncs;

namespace {

bool isClosed(const RemDevSessionState& state) { return std::holds_alternative<Closed>(state); }

// The fold of the Deploying state of an attempt with its latest progress and channel.
RemDevSessionState fold(const Deploying& deploying, const BackendDeploymentState& progress, const std::optional<std::string>& channelId) {
  if (const auto* finished = std::get_if<ds::Finished>(&progress)) {
    return Deployed{finished->channelId, finished->buildNumber, finished->stages};
  }
  if (const auto* failed = std::get_if<ds::Failed>(&progress)) return Failed{failed->error, failed->buildNumber, failed->frontendDownloadError};
  Deploying next = deploying;
  next.progress = progress;
  next.channelId = channelId;
  return next;
}

}  // namespace

// The present watchers of the focus signal, each a rendezvous channel.
struct RemDevSession::FocusWatchers {
  std::mutex mutex;
  std::list<rt::Channel<bool>> channels;
};

RemDevSession::RemDevSession(Parts parts, Key)
    : scope_(std::move(parts.scope)),
      id_(std::move(parts.id)),
      environment_(std::move(parts.environment)),
      environmentId_(std::move(parts.environmentId)),
      connectionHandle_(std::move(parts.connectionHandle)),
      restoredChannelId_(std::move(parts.restoredChannelId)),
      control_(std::move(parts.control)),
      connections_(std::move(parts.connections)),
      backend_(std::move(parts.backend)),
      runner_(std::move(parts.runner)),
      state_(std::move(parts.initialState)),
      deploymentFlow_(std::move(parts.initialDeployment)),
      archiveUploadState_(std::move(parts.initialArchiveUploadState)),
      focusWatchers_(std::make_shared<FocusWatchers>()),
      logger_(app::logger::taggedLogger("RemDevSession")) {}

std::shared_ptr<RemDevSession> RemDevSession::create(Parts parts) {
  auto session = std::make_shared<RemDevSession>(std::move(parts), Key{});
  session->start();
  return session;
}

void RemDevSession::start() {
  auto self = shared_from_this();
  auto persistence = [self]() -> rt::Task<void> { co_await self->persistStates(); };
  scope_.Launch(persistence, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("session state " + id_))));
  auto deployedChannel = state_.Watch().Map([](RemDevSessionState state) -> std::optional<std::string> {
    if (const auto* deployed = std::get_if<Deployed>(&state)) return deployed->channelId;
    return std::nullopt;
  });
  if (backend_) backend_->follow(deployedChannel);
  auto launchStage = [self]() -> rt::Task<void> { co_await self->followLaunchStage(); };
  scope_.Launch(launchStage, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("launch stage " + id_))));
}

// ---- persistence ----

rt::Task<void> RemDevSession::persistStates() {
  auto step = [this](RemDevSessionState state) -> rt::Task<bool> {
    if (isClosed(state)) co_return true;
    co_await persist(state);
    co_return false;
  };
  co_await collectUntil(state_.Watch(), step);
}

rt::Task<void> RemDevSession::persist(const RemDevSessionState& state) {
  const auto failure = co_await manager_steps::failureOf(ChangeFuncs::change([&](const ChangeScope& scope) {
    if (const auto entity = RemDevSessionEntity::findById(id_)) entity->setState(scope, state);
  }));
  if (!failure) co_return;
  const std::string stateName(RemDevSessionStateFuncs::caseName(state));
  logger_->warn(prefix() + "Failed to store the state " + stateName, failure);
}

// ---- reads ----

std::optional<BackendArchiveUploadState> RemDevSession::archiveUploadState() const {
  std::lock_guard lock(uploadMutex_);
  return archiveUploadState_;
}

std::optional<std::string> RemDevSession::channelId() const {
  const RemDevSessionState current = state_.Get();
  if (const auto* deployed = std::get_if<Deployed>(&current)) return deployed->channelId;
  return std::nullopt;
}

bool RemDevSession::clientConnected() const { return connections_ && connections_->clients() >= 1; }

// ---- attempts ----

rt::Task<bool> RemDevSession::launchAttempt(bool resumed, std::optional<std::string> resumeChannelId, StateTest replaces) {
  const std::optional<ResolvedDeployment> deployment = deploymentFlow_.Get();
  if (!deployment) co_return false;
  auto attempt = std::make_shared<deploy::DeploymentAttempt>(*deployment, resumed, std::move(resumeChannelId));
  auto self = shared_from_this();
  auto body = [self, attempt]() -> rt::Task<void> { co_await self->runAttempt(attempt); };
  const rt::JobPtr job =
      scope_.Launch(body, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("deployment " + id_)), rt::Start::kLazy));
  const Deploying next{attempt->state().Get(), attempt->channelId().Get(), attempt, job};
  std::optional<RemDevSessionState> previous;
  state_.Update([&](const RemDevSessionState& current) -> RemDevSessionState {
    previous = current;
    return replaces(current) ? RemDevSessionState(next) : current;
  });
  if (!replaces(*previous)) {
    job->Cancel();
    co_return false;
  }
  if (const auto* old = std::get_if<Deploying>(&*previous)) {
    old->job->Cancel();
    co_await rt::JoinNonCancellable(old->job);
  }
  job->Start();
  co_return true;
}

rt::Task<bool> RemDevSession::startAttempt(bool resumed) {
  const StateTest notClosed = [](const RemDevSessionState& s) { return !isClosed(s); };
  const bool launched = co_await launchAttempt(resumed, std::nullopt, notClosed);
  co_return launched;
}

rt::Task<bool> RemDevSession::resumeIfCreated() {
  const StateTest created = [](const RemDevSessionState& s) { return std::holds_alternative<Created>(s); };
  const std::optional<std::string> channel = restoredChannelId_;
  const bool launched = co_await launchAttempt(true, channel, created);
  co_return launched;
}

rt::Task<void> RemDevSession::runAttempt(DeploymentAttemptPtr attempt) {
  auto self = shared_from_this();
  auto attemptAndFollower = [self, attempt](rt::Scope scope) -> rt::Task<void> {
    auto follower = [self, attempt]() -> rt::Task<void> { co_await self->follow(attempt); };
    scope.Launch(follower, rt::Start::kUndispatched);
    co_await self->runner_->run(self, attempt);
    if (!deploy::status::BackendDeploymentStateFuncs::isTerminal(attempt->state().Get())) {
      attempt->publish(ds::Failed{ws::launch_error::GenericLaunchError{"The attempt ended without a result"},
                                  attempt->deployment().request.buildNumber, std::nullopt});
    }
  };
  co_await rt::CoroutineScope(attemptAndFollower);
}

rt::Task<void> RemDevSession::follow(DeploymentAttemptPtr attempt) {
  auto step = [this, attempt](const BackendDeploymentState& progress, const std::optional<std::string>& channel) -> rt::Task<bool> {
    state_.Update([&](const RemDevSessionState& current) -> RemDevSessionState {
      if (!RemDevSessionStateFuncs::isAttemptOf(current, attempt)) return current;
      return fold(std::get<Deploying>(current), progress, channel);
    });
    co_return deploy::status::BackendDeploymentStateFuncs::isTerminal(progress);
  };
  co_await followPairs(attempt->state(), attempt->channelId(), step);
}

RemDevSessionState RemDevSession::cancelled() const {
  const std::optional<ResolvedDeployment> deployment = deploymentFlow_.Get();
  return Failed{ws::launch_error::Cancelled{}, deployment ? deployment->request.buildNumber : std::nullopt, std::nullopt};
}

rt::Task<CommandResult> RemDevSession::cancel() {
  const RemDevSessionState current = state_.Get();
  if (const auto* deploying = std::get_if<Deploying>(&current)) {
    logger_->info(prefix() + "Cancel requested");
    deploying->job->Cancel();
    co_await rt::JoinNonCancellable(deploying->job);
    const RemDevSessionState failed = cancelled();
    const DeploymentAttemptPtr attempt = deploying->attempt;
    state_.Update([&](const RemDevSessionState& s) { return RemDevSessionStateFuncs::isAttemptOf(s, attempt) ? failed : s; });
    co_return cr::Accepted{};
  }
  if (std::holds_alternative<Created>(current)) {
    const RemDevSessionState failed = cancelled();
    state_.Update([&](const RemDevSessionState& s) { return std::holds_alternative<Created>(s) ? failed : s; });
    co_return cr::Accepted{};
  }
  if (std::holds_alternative<Deployed>(current)) co_return cr::Rejected{"The deployment has finished"};
  if (std::holds_alternative<Failed>(current)) co_return cr::Accepted{};
  co_return cr::NotFound{};
}

rt::Task<void> RemDevSession::close(std::exception_ptr cause) {
  connections_->close();
  std::optional<RemDevSessionState> previous;
  state_.Update([&](const RemDevSessionState& current) -> RemDevSessionState {
    previous = current;
    return Closed{};
  });
  if (const auto* deploying = std::get_if<Deploying>(&*previous)) {
    deploying->job->Cancel();
    co_await rt::JoinNonCancellable(deploying->job);
  }
  auto closeControl = [this, cause]() -> rt::Task<void> { co_await control_->close(cause); };
  co_await rt::WithContext(rt::NonCancellable(), closeControl);
  backend_->stop();
}

rt::Task<bool> RemDevSession::adoptDeployment(ResolvedDeployment deployment) {
  if (!deploymentFlow_.CompareAndSet(std::nullopt, deployment)) co_return false;
  const auto failure = co_await manager_steps::failureOf(ChangeFuncs::change([&](const ChangeScope& scope) {
    if (const auto entity = RemDevSessionEntity::findById(id_)) entity->adoptDeployment(scope, deployment);
  }));
  if (failure) logger_->warn(prefix() + "Failed to store the adopted deployment", failure);
  co_return true;
}

rt::Task<void> RemDevSession::storeArchiveUploadState(BackendArchiveUploadState uploadState) {
  auto store = [this, uploadState]() -> rt::Task<void> {
    co_await ChangeFuncs::change([&](const ChangeScope& scope) {
      const auto entity = RemDevSessionEntity::findById(id_);
      if (!entity) throw quill::util::IllegalStateException("Required value was null.");
      entity->setArchiveUploadState(scope, uploadState);
    });
    std::lock_guard lock(uploadMutex_);
    archiveUploadState_ = uploadState;
  };
  co_await rt::WithContext(rt::NonCancellable(), store);
}

// ---- the backend ----

rt::Task<void> RemDevSession::launchBackend() {
  const RemDevSessionState deployed =
      co_await state_.Watch().First([](const RemDevSessionState& s) { return std::holds_alternative<Deployed>(s); });
  co_await backend_->launchBackend(std::get<Deployed>(deployed).channelId);
}

void RemDevSession::requestBackendStop(const std::string& channelId) {
  const RemDevSessionState current = state_.Get();
  if (const auto* deploying = std::get_if<Deploying>(&current)) {
    deploying->attempt->requestBackendStop(channelId);
    return;
  }
  logger_->warn(prefix() + "Ignoring a stop request for channel " + channelId + ": nothing is deploying");
}

rt::Task<void> RemDevSession::sendClientFocus() {
  std::vector<rt::Channel<bool>> present;
  {
    std::lock_guard lock(focusWatchers_->mutex);
    present.assign(focusWatchers_->channels.begin(), focusWatchers_->channels.end());
  }
  for (const auto& channel : present) {
    try {
      co_await channel.Send(true);
    } catch (const rt::ClosedSendChannelException&) {
      // The watcher left while the signal was on its way; the others still get it.
    }
  }
}

void RemDevSession::requestClientFocus() {
  auto self = shared_from_this();
  auto send = [self]() -> rt::Task<void> { co_await self->sendClientFocus(); };
  scope_.Launch(send, rt::Start::kUndispatched);
}

rt::Flow<bool> RemDevSession::clientFocusRequests() const {
  return rt::MakeFlow<bool>([watchers = focusWatchers_](rt::FlowCollector<bool>& out) -> rt::Task<void> {
    rt::Channel<bool> channel(rt::kRendezvous);
    std::list<rt::Channel<bool>>::iterator place;
    {
      std::lock_guard lock(watchers->mutex);
      place = watchers->channels.insert(watchers->channels.end(), channel);
    }
    struct Leave {
      std::shared_ptr<FocusWatchers> watchers;
      std::list<rt::Channel<bool>>::iterator place;
      rt::Channel<bool> channel;
      ~Leave() {
        {
          std::lock_guard lock(watchers->mutex);
          watchers->channels.erase(place);
        }
        channel.Close();
      }
    } leave{watchers, place, channel};
    while (true) {
      const bool signal = co_await channel.Receive();
      co_await out.Emit(signal);
    }
  });
}

void RemDevSession::closeLaunchStage(const RemDevSessionState& state, const BackendStatus& status) {
  const auto* deployed = std::get_if<Deployed>(&state);
  const auto* running = std::get_if<deploy::status::backend_status::Running>(&status);
  if (!deployed || !deployed->stages || !deployed->stages->launch || deployed->stages->launch->finishedAtMs) return;
  if (!running || !running->clientJoinLink) return;
  const int64_t now = deploy::systemWallClockMs();
  Deployed next = *deployed;
  next.stages->launch->finishedAtMs = now;
  if (state_.CompareAndSet(state, next)) {
    logger_->info(prefix() + "The backend reported running " + std::to_string(now - deployed->stages->launch->startedAtMs) +
                  " ms after the launch request");
  }
}

rt::Task<void> RemDevSession::followLaunchStage() {
  auto step = [this](const RemDevSessionState& state, const deploy::status::BackendStatus& status) -> rt::Task<bool> {
    if (isClosed(state)) co_return true;
    closeLaunchStage(state, status);
    co_return false;
  };
  co_await followPairs(state_, backend_->status(), step);
}

}  // namespace app::daemon::endpoints::remDev::server::session
