#include "daemon/apps/larkspur/routing/uri_routing.h"

#include "applib/logger/logger.h"
#include "applib/uri/query.h"
#include "daemon/apps/larkspur/ide_process.h"
#include "daemon/apps/larkspur/launch.h"

#include <map>
#include <unordered_set>

namespace app::daemon::applications::larkspur::uri::handler {

namespace rt = quill::runtime;
using app::daemon::uri::handler::UriRoutingCandidatePtr;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("LarkspurRoutingCandidate");
  return logger;
}

BuildNumber asBuild(const std::vector<int32_t>& components) {
  std::string text;
  for (size_t i = 0; i < components.size(); ++i) text += (i ? "." : "") + std::to_string(components[i]);
  return BuildNumber(text);
}

ApplicationInfo withProcessesAndReport(ApplicationInfo info, const LarkspurIde& ide) {
  std::vector<int64_t> pids;
  for (const auto& process : LarkspurIdeProcess::getForIde(ide)) {
    const int64_t pid = process->getPid();
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  info.processIds = std::move(pids);
  info.lastReportedAt = ide.lastReportedAt();
  return info;
}

}  // namespace

LarkspurRoutingCandidate::LarkspurRoutingCandidate(LarkspurCandidatePtr candidate)
    : candidate_(std::move(candidate)), applicationInfo_(withProcessesAndReport(candidate_->getApplicationInfo(), *candidate_->ide())) {}

rt::Task<void> LarkspurRoutingCandidate::handle(Uri uri) const {
  const auto& ide = candidate_->ide();
  const std::string directory = ide->installDirectory();
  std::vector<std::string> args{uri.text()};
  const bool launched = co_await LarkspurLaunchFuncs::launchLarkspurIdeInCallerContext(ide, std::move(args));
  if (!launched) {
    log()->warn("Failed to resolve launch command for '" + directory + "' to handle " +
                app::daemon::uri::handler::shared::DebugInfoFuncs::debugInfo(uri));
  }
}

const LarkspurUriRouting& LarkspurUriRouting::type() {
  static const auto* t = new LarkspurUriRouting();
  return *t;
}

rt::Task<std::vector<UriRoutingCandidatePtr>> LarkspurUriRouting::getProtocolRoutingCandidates(ProtocolRoutingRequest request) const {
  const auto found = co_await LarkspurUriRoutingFuncs::getProtocolRoutingCandidates(std::move(request));
  co_return std::vector<UriRoutingCandidatePtr>(found.begin(), found.end());
}

rt::Task<std::vector<std::shared_ptr<const LarkspurRoutingCandidate>>> LarkspurUriRoutingFuncs::getProtocolRoutingCandidates(
    ProtocolRoutingRequest request) {
  const auto candidates = co_await LarkspurApplicationCandidatesFuncs::getLarkspurApplicationCandidates(std::nullopt);
  const bool admitsAll = request.tools.empty() && !request.version;
  std::map<tendrildb::EID, LarkspurCandidatePtr> byInstallation;  // the last candidate of each wins
  for (const auto& candidate : candidates) {
    const bool retained = admitsAll || (productMatches(*candidate, request) &&
                                        (!request.version || routingVersionMatches(getBuild(*candidate), *request.version)));
    if (retained) byInstallation[candidate->ide()->eid()] = candidate;
  }
  std::vector<std::shared_ptr<const LarkspurRoutingCandidate>> out;
  for (const auto& [eid, candidate] : byInstallation) out.push_back(std::make_shared<const LarkspurRoutingCandidate>(candidate));
  co_return out;
}

bool LarkspurUriRoutingFuncs::productMatches(const LarkspurApplicationCandidate& candidate, const ProtocolRoutingRequest& request) {
  if (request.tools.empty()) return true;
  const auto code = candidate.getApplicationInfo().productCode;
  if (!code) return false;
  for (const auto& tool : request.tools) {
    if (tool.id == *code && (!tool.version || routingVersionMatches(getBuild(candidate), *tool.version))) return true;
  }
  return false;
}

bool LarkspurUriRoutingFuncs::routingVersionMatches(const BuildNumber& build, const ProtocolRoutingRequest::Version& version) {
  if (version.lower()) {
    const int below = build.comparePrefix(asBuild(*version.lower()));
    if (below < 0 || (below == 0 && !version.lowerInclusive())) return false;
  }
  if (!version.upper()) return true;
  const int above = build.comparePrefix(asBuild(*version.upper()));
  if (above != 0) return above < 0;
  return version.upperInclusive();
}

BuildNumber LarkspurUriRoutingFuncs::getBuild(const LarkspurApplicationCandidate& candidate) {
  return BuildNumber(candidate.getApplicationInfo().version);
}

}  // namespace app::daemon::applications::larkspur::uri::handler
