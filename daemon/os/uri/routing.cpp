#include "daemon/os/uri/routing.h"

#include "applib/logger/logger.h"
#include "daemon/entities/domain/entity_types.h"

namespace app::daemon::uri::handler {

namespace rt = quill::runtime;
using app::daemon::uri::handler::shared::DebugInfoFuncs;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("toolRouting");
  return logger;
}

UriRoutingCandidatePtr latestUsed(const std::vector<ProcessRoutingCandidate>& candidates) {
  UriRoutingCandidatePtr best;
  Instant bestAt{};
  for (const auto& entry : candidates) {
    const Instant at = entry.candidate->getLastUsedAt();
    if (!best || at > bestAt) {
      best = entry.candidate;
      bestAt = at;
    }
  }
  return best;
}

UriRoutingCandidatePtr preferConnected(const std::vector<ProcessRoutingCandidate>& running) {
  log()->debug("Have running processes that match, will use the first one");
  for (const auto& entry : running) {
    if (auto connection = UriHandlerConnection::getOrNull(*entry.pid)) {
      return std::make_shared<ConnectionUriRoutingCandidate>(entry.candidate->getApplicationInfo(), std::move(connection));
    }
  }
  return running.front().candidate;
}

}  // namespace

Instant UriRoutingCandidate::getLastUsedAt() const { return getApplicationInfo().lastReportedAt.value_or(DISTANT_PAST); }

rt::Task<void> ConnectionUriRoutingCandidate::handle(Uri uri) const {
  const UriHandler handler = connection_->getHandler();
  co_await handler(std::move(uri));
}

UriRoutingEntityType::UriRoutingEntityType(std::string family)
    : EntityType("app.daemon.uri.handler.UriRoutingEntityType/" + family, "<unknown>",
                 [](tendrildb::EID) -> std::shared_ptr<const tendrildb::Entity> {
                   throw quill::util::IllegalStateException("A URI routing type holds no entity");
                 }),
      family_(std::move(family)) {}

std::vector<const UriRoutingEntityType*> UriRoutingEntityType::registeredFamilies() {
  return app::entities::registeredTypesOf<UriRoutingEntityType>();
}

const UriRoutingEntityType* UriRoutingEntityType::forFamily(const std::string& family) {
  for (const auto* type : registeredFamilies()) {
    if (type->family() == family) return type;
  }
  return nullptr;
}

std::vector<ProcessRoutingCandidate> ProcessRoutingCandidateFuncs::perProcess(const UriRoutingCandidatePtr& candidate) {
  const auto pids = candidate->getApplicationInfo().processIds;
  if (pids.empty()) return {ProcessRoutingCandidate{candidate, std::nullopt}};
  std::vector<ProcessRoutingCandidate> out;
  for (int64_t pid : pids) out.push_back({candidate, pid});
  return out;
}

std::string UriRoutingFuncs::getDebugText(const ProcessRoutingCandidate& candidate) {
  const auto info = candidate.candidate->getApplicationInfo();
  const std::string name = info.installPath ? info.installPath->string() : info.displayName;
  return name + " (process " + (candidate.pid ? std::to_string(*candidate.pid) : "null") + ")";
}

rt::Task<std::vector<ProcessRoutingCandidate>> UriRoutingFuncs::routingCandidates(std::vector<const UriRoutingEntityType*> families,
                                                                                   ProtocolRoutingRequest request) {
  std::vector<ProcessRoutingCandidate> out;
  for (const auto* family : families) {
    const auto candidates = co_await family->getProtocolRoutingCandidates(request);
    for (const auto& candidate : candidates) {
      for (auto& entry : ProcessRoutingCandidateFuncs::perProcess(candidate)) out.push_back(std::move(entry));
    }
  }
  co_return out;
}

rt::Task<UriRoutingCandidatePtr> UriRoutingFuncs::selectToolToUse(Uri uri) {
  const auto request = ProtocolRoutingRequest::parse(uri.rawQuery());
  const std::string loggable = DebugInfoFuncs::debugInfo(uri);
  log()->debug("Routing a request for " + loggable + " (" + request.Text() + ")");
  std::vector<const UriRoutingEntityType*> families;
  if (const auto wanted = request.rawParameters.get("tool_family")) {
    const auto* family = UriRoutingEntityType::forFamily(*wanted);
    if (!family) {
      log()->debug("Unknown family " + *wanted + " requested in URL, can't route");
      co_return nullptr;
    }
    families.push_back(family);
  } else {
    families = UriRoutingEntityType::registeredFamilies();
  }
  auto candidates = co_await routingCandidates(families, request);
  if (candidates.empty()) {
    log()->debug("No candidates with strict matching, relaxing tool restrictions");
    ProtocolRoutingRequest relaxed{request.rawParameters, {}, std::nullopt, {}};
    candidates = co_await routingCandidates(families, std::move(relaxed));
  }
  if (candidates.empty()) {
    log()->debug("No candidates found for " + loggable + " with relaxed restrictions, failing");
    co_return nullptr;
  }
  std::string texts;
  for (size_t i = 0; i < candidates.size(); ++i) texts += (i ? ", " : "") + getDebugText(candidates[i]);
  log()->debug("Found " + std::to_string(candidates.size()) + " candidates for " + loggable + ": " + texts);
  std::vector<ProcessRoutingCandidate> running;
  for (const auto& entry : candidates) {
    if (entry.pid) running.push_back(entry);
  }
  if (!running.empty()) co_return preferConnected(running);
  co_return latestUsed(candidates);
}

rt::Task<bool> UriRoutingFuncs::routeUriToTool(Uri uri) {
  const auto chosen = co_await selectToolToUse(uri);
  if (!chosen) co_return false;
  co_await chosen->handle(std::move(uri));
  co_return true;
}

}  // namespace app::daemon::uri::handler
