#pragma once
// How "tool" and "open" links reach IDE installations: the family's routing type turns a link's request
// into one candidate per matching installation, and a candidate starts its installation with the link.

#include "daemon/apps/larkspur/build_number.h"
#include "daemon/apps/larkspur/candidates.h"
#include "daemon/os/uri/routing.h"

#include <vector>

namespace app::daemon::applications::larkspur::uri::handler {

using app::daemon::uri::handler::ProtocolRoutingRequest;
using app::uri::Uri;

class LarkspurRoutingCandidate final : public app::daemon::uri::handler::UriRoutingCandidate {
 public:
  // The candidate's information with the installation's running process ids and report time.
  explicit LarkspurRoutingCandidate(LarkspurCandidatePtr candidate);
  ApplicationInfo getApplicationInfo() const override { return applicationInfo_; }
  const LarkspurCandidatePtr& candidate() const { return candidate_; }
  // Starts the installation with the link as its one argument on the caller's context; when no command
  // resolves, a warning and nothing more.
  quill::runtime::Task<void> handle(Uri uri) const override;

 private:
  LarkspurCandidatePtr candidate_;
  ApplicationInfo applicationInfo_;
};

// The routing family "larkspur".
class LarkspurUriRouting final : public app::daemon::uri::handler::UriRoutingEntityType {
 public:
  LarkspurUriRouting() : UriRoutingEntityType("larkspur") {}
  quill::runtime::Task<std::vector<app::daemon::uri::handler::UriRoutingCandidatePtr>> getProtocolRoutingCandidates(
      ProtocolRoutingRequest request) const override;
  static const LarkspurUriRouting& type();
};

struct LarkspurUriRoutingFuncs {
  // One candidate per readable installation that the request admits (the last application candidate
  // of an installation wins); no meaningful order.
  static quill::runtime::Task<std::vector<std::shared_ptr<const LarkspurRoutingCandidate>>> getProtocolRoutingCandidates(
      ProtocolRoutingRequest request);
  // No tools, or a tool whose id is the product code exactly and whose own range (if any) admits the build.
  static bool productMatches(const LarkspurApplicationCandidate& candidate, const ProtocolRoutingRequest& request);
  // Bounds compared over the common prefix of the components, each inclusive or not by its flag.
  static bool routingVersionMatches(const BuildNumber& build, const ProtocolRoutingRequest::Version& version);
  static BuildNumber getBuild(const LarkspurApplicationCandidate& candidate);
};

}  // namespace app::daemon::applications::larkspur::uri::handler
