#pragma once
// The daemon's entry for velmora:// links: other schemes are refused; "tool" and "open" links lose
// their smart-link attempt parameters and go to the tool routing, after which the attempt's outcome
// is confirmed in the background; every other link goes to the fallback handler as received.

#include "daemon/core/config/config.h"
#include "daemon/os/uri/confirm_smart_link.h"
#include "daemon/os/uri/connections.h"

#include <functional>
#include <optional>
#include <string>

namespace app::daemon::uri::handler {

struct HandleVelmoraUriFuncs {
  using Route = std::function<quill::runtime::Task<bool>(Uri uri)>;
  // Must not wait for the confirmation.
  using Confirm = std::function<void(std::string attemptId, std::string attemptToken, SmartLinkOutcome outcome)>;

  static quill::runtime::Task<void> handleVelmoraUri(std::string link, std::shared_ptr<const app::daemon::config::DaemonConfig> config);
  // UriSyntaxException for no URI; IllegalArgumentException "Daemon only handles velmora scheme URIs.
  // Got: <scheme or null>"; routing failures propagate unless the link carried an attempt.
  static quill::runtime::Task<void> handleVelmoraUriInternal(std::string link, Route route, Confirm confirm);

  // The configured base without trailing "/", then "/confirm".
  static std::string smartLinkConfirmEndpoint(const app::daemon::config::DaemonConfig& config);
  // Both of "attempt_id" and "attempt_token" (first values, exact case, not empty), or none.
  static std::optional<SmartLinkConfirmParams> parseSmartLinkConfirmParams(const Uri& uri);
  // The link without any piece whose raw name is one of the two; the same value when none is.
  static Uri stripSmartLinkConfirmParams(const Uri& uri);
};

}  // namespace app::daemon::uri::handler
