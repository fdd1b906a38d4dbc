#include "daemon/os/uri/handle_uri.h"

#include "applib/logger/logger.h"
#include "applib/uri/query.h"
#include "daemon/os/uri/routing.h"

namespace app::daemon::uri::handler {

namespace rt = quill::runtime;
using app::daemon::uri::handler::shared::DebugInfoFuncs;
using app::daemon::uri::handler::shared::UriParsingFuncs;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& uriLog() {
  static const auto logger = app::logger::taggedLogger("handleVelmoraUri");
  return logger;
}

std::optional<std::string> firstNonEmpty(const Uri& uri, const char* name) {
  const auto map = UriParsingFuncs::getQueryParameters(uri);
  const auto* values = UriParsingFuncs::find(map, name);
  if (!values || values->empty() || values->front().empty()) return std::nullopt;
  return values->front();
}

}  // namespace

std::string HandleVelmoraUriFuncs::smartLinkConfirmEndpoint(const app::daemon::config::DaemonConfig& config) {
  std::string base = config.get(ConfirmSmartLinkFuncs::endpointKey());
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/confirm";
}

std::optional<SmartLinkConfirmParams> HandleVelmoraUriFuncs::parseSmartLinkConfirmParams(const Uri& uri) {
  if (!uri.rawQuery()) return std::nullopt;
  auto id = firstNonEmpty(uri, "attempt_id");
  if (!id) return std::nullopt;
  auto token = firstNonEmpty(uri, "attempt_token");
  if (!token) return std::nullopt;
  return SmartLinkConfirmParams{std::move(*id), std::move(*token)};
}

Uri HandleVelmoraUriFuncs::stripSmartLinkConfirmParams(const Uri& uri) {
  if (!uri.rawQuery()) return uri;
  const std::string& query = *uri.rawQuery();
  std::vector<std::string> kept;
  bool dropped = false;
  size_t start = 0;
  while (true) {
    const size_t amp = query.find('&', start);
    std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const std::string key = piece.substr(0, piece.find('='));
    if (key == "attempt_id" || key == "attempt_token") {
      dropped = true;
    } else {
      kept.push_back(std::move(piece));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  if (!dropped) return uri;
  std::string text = *uri.scheme() + ":";
  if (uri.rawAuthority()) text += "//" + *uri.rawAuthority();
  text += uri.rawPath().value_or("");
  if (!kept.empty()) {
    text += "?";
    for (size_t i = 0; i < kept.size(); ++i) text += (i ? "&" : "") + kept[i];
  }
  if (uri.rawFragment()) text += "#" + *uri.rawFragment();
  return Uri::parse(text);
}

rt::Task<void> HandleVelmoraUriFuncs::handleVelmoraUriInternal(std::string link, Route route, Confirm confirm) {
  const Uri uri = Uri::parse(link);
  if (uri.scheme() != "velmora") {
    throw quill::util::IllegalArgumentException("Daemon only handles velmora scheme URIs. Got: " + uri.scheme().value_or("null"));
  }
  const std::string loggable = DebugInfoFuncs::debugInfo(uri);
  uriLog()->trace("Handling URI '" + loggable + "'");
  if (uri.host() == "tool" || uri.host() == "open") {
    const auto attempt = parseSmartLinkConfirmParams(uri);
    const Uri stripped = stripSmartLinkConfirmParams(uri);
    bool taken = false;
    try {
      taken = co_await route(stripped);
    } catch (const rt::CancellationException&) {
      throw;
    } catch (...) {
      if (!attempt) throw;  // with an attempt, the failure is reported as a failed one
    }
    if (attempt) confirm(attempt->attemptId, attempt->attemptToken, taken ? SmartLinkOutcome::ACKNOWLEDGED : SmartLinkOutcome::FAILED);
    co_return;
  }
  const FallbackHandler handler = FallbackUriHandler::get()->getHandler();
  co_await handler(link, loggable);
}

rt::Task<void> HandleVelmoraUriFuncs::handleVelmoraUri(std::string link, std::shared_ptr<const app::daemon::config::DaemonConfig> config) {
  const std::string endpoint = smartLinkConfirmEndpoint(*config);
  Confirm confirm = [endpoint](std::string attemptId, std::string attemptToken, SmartLinkOutcome outcome) {
    auto run = [attemptId, attemptToken, outcome, endpoint]() -> rt::Task<void> {
      co_await ConfirmSmartLinkFuncs::confirmSmartLink(attemptId, attemptToken, outcome, endpoint);
    };
    ConfirmSmartLinkFuncs::smartLinkConfirmScope().Launch(run);
  };
  Route route = [](Uri uri) { return UriRoutingFuncs::routeUriToTool(std::move(uri)); };
  co_await handleVelmoraUriInternal(std::move(link), std::move(route), std::move(confirm));
}

}  // namespace app::daemon::uri::handler
