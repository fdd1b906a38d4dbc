#pragma once
// Which local tool takes a "tool" or "open" link. Routing families (entity types that hold no
// entities) offer candidates for the link's request; each candidate is expanded per running process.
// Preferred in order: a running process with a URI-handler connection, any running process, the
// installation used last. An empty strict search is repeated without tools, range and plugins.

#include "daemon/apps/applications.h"
#include "daemon/os/uri/connections.h"
#include "daemon/os/uri/routing_request.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::uri::handler {

using app::daemon::applications::ApplicationInfo;
using app::ids::Instant;

class UriRoutingCandidate {
 public:
  virtual ~UriRoutingCandidate() = default;
  virtual ApplicationInfo getApplicationInfo() const = 0;
  // Hands the link to the tool; returns once it has.
  virtual quill::runtime::Task<void> handle(Uri uri) const = 0;
  // lastReportedAt, or the distant past (before every real time).
  Instant getLastUsedAt() const;
  static constexpr Instant DISTANT_PAST{-3217862419201, 999999999};
};
using UriRoutingCandidatePtr = std::shared_ptr<const UriRoutingCandidate>;

// A running process reached over its URI-handler connection.
class ConnectionUriRoutingCandidate final : public UriRoutingCandidate {
 public:
  ConnectionUriRoutingCandidate(ApplicationInfo applicationInfo, std::shared_ptr<const UriHandlerConnection> connection)
      : applicationInfo_(std::move(applicationInfo)), connection_(std::move(connection)) {}
  ApplicationInfo getApplicationInfo() const override { return applicationInfo_; }
  quill::runtime::Task<void> handle(Uri uri) const override;
  const std::shared_ptr<const UriHandlerConnection>& connection() const { return connection_; }

 private:
  ApplicationInfo applicationInfo_;
  std::shared_ptr<const UriHandlerConnection> connection_;
};

struct ProcessRoutingCandidate {
  UriRoutingCandidatePtr candidate;
  std::optional<int64_t> pid;
};

// One routing family. Its ident is "app.daemon.uri.handler.UriRoutingEntityType/<family>".
class UriRoutingEntityType : public tendrildb::EntityType {
 public:
  explicit UriRoutingEntityType(std::string family);
  const std::string& family() const { return family_; }
  virtual quill::runtime::Task<std::vector<UriRoutingCandidatePtr>> getProtocolRoutingCandidates(
      ProtocolRoutingRequest request) const = 0;

  // The routing families of the current database, in its order.
  static std::vector<const UriRoutingEntityType*> registeredFamilies();
  static const UriRoutingEntityType* forFamily(const std::string& family);

 private:
  std::string family_;
};

struct UriRoutingFuncs {
  // True once a candidate's handle returned; false when none was found.
  static quill::runtime::Task<bool> routeUriToTool(Uri uri);
  static quill::runtime::Task<UriRoutingCandidatePtr> selectToolToUse(Uri uri);
  static quill::runtime::Task<std::vector<ProcessRoutingCandidate>> routingCandidates(
      std::vector<const UriRoutingEntityType*> families, ProtocolRoutingRequest request);
  // "<install path, else display name> (process <pid or null>)"
  static std::string getDebugText(const ProcessRoutingCandidate& candidate);
};

struct ProcessRoutingCandidateFuncs {
  // One entry per running process, or one without a pid.
  static std::vector<ProcessRoutingCandidate> perProcess(const UriRoutingCandidatePtr& candidate);
};

}  // namespace app::daemon::uri::handler
