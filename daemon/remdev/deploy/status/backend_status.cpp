#include "daemon/remdev/deploy/status/backend_status.h"

#include "applib/uri/uri.h"
#include "applib/worker/worker.h"
#include "daemon/endpoints/ssh/connection_registry.h"
#include "daemon/remdev/agentlink/failure_mapping.h"
#include "daemon/toolagent/client/agent_client.h"
#include "daemon/toolagent/client/agent_system_api.h"
#include "daemon/toolagent/client/agent_ws_api.h"
#include "daemon/toolagent/client/connection_state.h"
#include "daemon/toolagent/records/tool_records.h"

#include <algorithm>

namespace app::daemon::endpoints::remDev::server::deploy::status {

namespace rt = quill::runtime;
namespace records = app::daemon::toolagent::records;
namespace sys = app::daemon::agent::endpoints::system::client;
using app::daemon::agent::client::AgentFailure;
using quill::records::ValueText;

struct BackendStatusTracker::Shared {
  std::string sessionId;
  std::string connectionHandle;
  WithAgentClient withAgentClient;
  std::shared_ptr<ssh::SshConnectionRegistry> sshConnectionRegistry;
  FailureTypeOf failureType;
  rt::StateVar<BackendStatus> status;
  std::shared_ptr<app::logger::Logger> logger;

  std::string prefix() const { return "[" + sessionId + "] "; }
  std::optional<std::string> joinLink(const std::string& backendJoinLink, const AgentConnection& details) const;
};

namespace {

// The remote id's characters that stay as they are: RFC 2396's unreserved ones and ":".
bool keptInRemoteId(unsigned char c) {
  return std::isalnum(c) || std::string_view("-_.!~*'():").find(static_cast<char>(c)) != std::string_view::npos;
}

// The SSH host with "&" as "_", then percent-encoded outside the kept characters, so that no host can
// add or alter a parameter of the fragment.
std::string remoteIdOf(std::string host) {
  std::replace(host.begin(), host.end(), '&', '_');
  return app::uri::percentEncode(host, keptInRemoteId);
}

std::optional<std::string> decoded(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  return app::uri::percentDecodeLenient(*raw);
}

}  // namespace

std::optional<std::string> BackendStatusTracker::Shared::joinLink(const std::string& backendJoinLink,
                                                                  const AgentConnection& details) const {
  if (!details.proxy || details.proxy->port == 0) {
    const std::string proxy = details.proxy ? "SOCKS " + details.proxy->host + ":" + std::to_string(details.proxy->port) : "null";
    logger->warn(prefix() + "Cannot construct join link, proxy port isn't available (proxy: " + proxy + ")");
    return std::nullopt;
  }
  const std::string remoteId = remoteIdOf(sshConnectionRegistry->get(connectionHandle).connectionInfo.host);
  const auto link = app::uri::Uri::parse(backendJoinLink);
  // Scheme, authority, path and query are written again by the URI rules; the fragment is carried as
  // the backend wrote it, with the two parameters appended.
  const auto base = app::uri::Uri::fromComponents(link.scheme(), decoded(link.rawUserInfo()), link.host(), link.port(), link.path(),
                                                  decoded(link.rawQuery()), std::nullopt);
  std::string fragment;
  if (link.rawFragment()) fragment = *link.rawFragment() + "&";
  fragment += "remoteId=" + remoteId + "&pp=" + std::to_string(details.proxy->port);
  const auto rebuilt = app::uri::Uri::parse(base.text() + "#" + fragment);
  if (rebuilt.rawAuthority() && !rebuilt.host()) {
    throw app::uri::UriSyntaxException("Expected a host and an optional port: " + rebuilt.text());
  }
  return rebuilt.text();
}

BackendStatusTracker::BackendStatusTracker(rt::Scope scope, std::string sessionId, std::string connectionHandle,
                                           WithAgentClient withAgentClient,
                                           std::shared_ptr<ssh::SshConnectionRegistry> sshConnectionRegistry,
                                           FailureTypeOf failureType)
    : scope_(std::move(scope)) {
  if (!withAgentClient || !sshConnectionRegistry) throw quill::util::IllegalArgumentException("The tracker needs its agent client and SSH registry");
  if (!failureType) failureType = server::UtilFuncs::getType;
  shared_ = std::make_shared<const Shared>(Shared{std::move(sessionId), std::move(connectionHandle), std::move(withAgentClient),
                                                  std::move(sshConnectionRegistry), std::move(failureType), status_,
                                                  app::logger::taggedLogger("BackendStatusTracker")});
}

std::chrono::milliseconds BackendStatusTracker::retryDelay(int32_t attempt) {
  const int32_t exponent = std::clamp(attempt - 1, 0, 10);
  const auto delay = std::chrono::milliseconds(BackendStatusConsts::RETRY_DELAY_MIN) * (int64_t{1} << exponent);
  return std::min<std::chrono::milliseconds>(delay, BackendStatusConsts::RETRY_DELAY_MAX);
}

std::optional<std::string> BackendStatusTracker::createFrontendJoinLink(const std::string& backendJoinLink,
                                                                        const AgentConnection& connectionDetails) const {
  return shared_->joinLink(backendJoinLink, connectionDetails);
}

void BackendStatusTracker::follow(rt::Flow<std::optional<std::string>> channel) {
  std::lock_guard lock(mutex_);
  if (job_) {
    shared_->logger->info(shared_->prefix() + "Backend tracking already runs");
    return;
  }
  auto tracking = [shared = shared_, channel]() -> Task<void> {
    // Each newly deployed channel (a retry may deploy another build) replaces the one followed so far.
    auto followed = std::make_shared<std::optional<std::string>>();
    auto newChannel = [followed](const std::optional<std::string>& id) {
      if (!id || id == *followed) return false;
      *followed = id;
      return true;
    };
    auto replacing = std::make_shared<bool>(false);
    std::function<Task<void>(std::optional<std::string>)> follow = [shared, replacing](std::optional<std::string> id) -> Task<void> {
      // What the replaced channel's backend reported says nothing of the new one's.
      if (*replacing) shared->status.Set(backend_status::AgentConnecting{});
      *replacing = true;
      co_await followChannel(shared, *id);
    };
    co_await app::daemon::agent::client::impl::collectLatest(channel.Filter(newChannel), follow);
    if (!*followed) throw quill::util::NoSuchElementException("The channel ended before a backend was deployed");
  };
  job_ = scope_.Launch(tracking, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("backend status " + shared_->sessionId))));
}

Task<void> BackendStatusTracker::followChannel(std::shared_ptr<const Shared> shared, std::string channelId) {
  auto onFailure = [shared, channelId](std::exception_ptr failure) {
    shared->logger->error(shared->prefix() + "Failed join link tracking for channelId: " + channelId, failure);
    AgentFailureType type = server::agent_failure_type::Unknown{};
    try {
      std::rethrow_exception(failure);
    } catch (const AgentFailure& agentFailure) {
      type = shared->failureType(agentFailure);
    } catch (...) {  // any other failure is of unknown kind; cancellations never reach this handler
    }
    shared->status.Set(backend_status::AgentConnectionFailure{type});
  };
  auto attempt = [shared, channelId](int32_t) -> Task<void> { co_await track(shared, channelId); };
  auto delay = [](int32_t attempt) -> rt::Duration { return retryDelay(attempt); };
  co_await app::libraries::ex::retryForever(delay, onFailure, attempt);
}

void BackendStatusTracker::stop() {
  std::lock_guard lock(mutex_);
  if (job_) job_->Cancel();
}

Task<void> BackendStatusTracker::track(std::shared_ptr<const Shared> shared, std::string channelId) {
  shared->logger->info(shared->prefix() + "Starting join link tracking for channelId: " + channelId);
  AgentUse follow = [shared, channelId](std::shared_ptr<AgentClient> client) -> Task<void> {
    sys::StreamHandler<records::ToolStatus> handler = [shared](app::daemon::endpoints::runtime::shared::Channel<records::ToolStatus> incoming) -> Task<void> {
      shared->logger->info(shared->prefix() + "Agent connected");
      std::exception_ptr failure;
      // The status goes back to AgentConnecting however the stream ends; a failure then passes on.
      try {
        while (true) {
          auto next = co_await incoming.ReceiveCatching();
          if (!next.IsSuccess()) {
            failure = next.Cause();
            break;
          }
          const records::ToolStatus message = next.Value();
          shared->logger->info(shared->prefix() + "Received backend status: " + ValueText(message));
          if (std::holds_alternative<records::tool_status::NotRunning>(message)) {
            shared->status.Set(backend_status::NotRunning{});
            continue;
          }
          const auto& running = std::get<records::tool_status::Running>(message);
          std::optional<std::string> link;
          if (running.link) {
            const auto details = co_await AgentClient::getConnectionDetails();
            link = shared->joinLink(*running.link, *details);
          }
          shared->status.Set(backend_status::Running{link, running.openProjects});
        }
      } catch (...) {
        failure = std::current_exception();
      }
      shared->logger->info(shared->prefix() + "Agent disconnected");
      shared->status.Set(backend_status::AgentConnecting{});
      if (failure) std::rethrow_exception(failure);
    };
    co_await sys::agentSystemWsApi(*client).getToolStatus(channelId, handler);
  };
  co_await shared->withAgentClient(shared->connectionHandle, "rem-dev session " + shared->sessionId, follow);
  shared->logger->info(shared->prefix() + "Stopping join link tracking for channelId: " + channelId);
}

Task<void> BackendStatusTracker::launchBackend(std::string channelId) const {
  AgentUse launch = [channelId](std::shared_ptr<AgentClient> client) -> Task<void> {
    auto request = records::ToolRequestFuncs::LaunchToolRequest([&](records::LaunchToolRequestBuilder& builder) {
      builder.channelId = channelId;
      builder.launchArguments = std::vector<std::string>{"serverMode"};
    });
    const auto answer = co_await sys::agentSystemApi(*client).launchTool(std::move(request));
    (void)answer;  // the backend's coming up is seen on the status stream
  };
  co_await shared_->withAgentClient(shared_->connectionHandle, "launch backend " + shared_->sessionId, launch);
}

}  // namespace app::daemon::endpoints::remDev::server::deploy::status
