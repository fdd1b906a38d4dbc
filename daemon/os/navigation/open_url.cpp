#include "daemon/os/navigation/open_url.h"

#include "applib/uri/uri.h"
#include "daemon/endpoints/runtime/server/status_pages.h"
#include "daemon/entities/domain/entity_types.h"
#include "kernel/runtime/runtime.h"

#include <algorithm>

namespace app::daemon::navigation {

namespace rt = quill::runtime;
using app::daemon::applications::ApplicationSelectionFuncs;
using app::daemon::endpoints::runtime::server::NotFoundException;
using quill::util::IllegalArgumentException;

namespace {

std::string quoted(const std::string& url) { return "'" + url + "'"; }

bool isFileScheme(const std::optional<std::string>& scheme) {
  if (!scheme || scheme->size() != 4) return false;
  std::string lower = *scheme;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "file";
}

// What a file URI names locally: absolute, hierarchical, a path and nothing else (no authority here).
std::filesystem::path localPathOf(const app::uri::Uri& uri) {
  if (uri.isOpaque()) throw IllegalArgumentException("URI is not hierarchical");
  if (uri.rawAuthority()) throw IllegalArgumentException("URI has an authority component");
  if (uri.rawQuery()) throw IllegalArgumentException("URI has a query component");
  if (uri.rawFragment()) throw IllegalArgumentException("URI has a fragment component");
  const auto path = uri.path();
  if (!path || path->empty()) throw IllegalArgumentException("URI path component is empty");
  if (path->find('\0') != std::string::npos) throw IllegalArgumentException("Nul character not allowed");
  return std::filesystem::path(*path);
}

std::filesystem::path canonicalize(const std::string& url) {
  std::optional<app::uri::Uri> uri;
  try {
    uri = app::uri::Uri::parse(url);
  } catch (...) {
    throw IllegalArgumentException("URL is malformed: " + quoted(url), std::current_exception());
  }
  if (!isFileScheme(uri->scheme())) throw IllegalArgumentException("URL must use the 'file' scheme: " + quoted(url));
  std::filesystem::path local;
  try {
    local = localPathOf(*uri);
  } catch (...) {
    throw IllegalArgumentException("URL is not a valid local path: " + quoted(url), std::current_exception());
  }
  try {
    return std::filesystem::canonical(local);
  } catch (...) {
    throw IllegalArgumentException("Path does not exist: " + quoted(url), std::current_exception());
  }
}

}  // namespace

PathOpeningEntityType::PathOpeningEntityType(std::string ident)
    : EntityType(std::move(ident), "<unknown>", [](tendrildb::EID) -> std::shared_ptr<const tendrildb::Entity> {
        throw quill::util::IllegalStateException("A path opening type holds no entity");
      }) {}

PathOpenerPtr PathOpeningEntityType::pathOpenerFor(const ApplicationCandidatePtr& candidate) {
  const auto types = app::entities::registeredTypesOf<PathOpeningEntityType>();
  if (types.empty()) return nullptr;
  return types.front()->pathOpener(candidate);
}

rt::Task<std::filesystem::path> OpenUrlFuncs::canonicalizeLocalPath(std::string url) {
  auto work = [url]() -> rt::Task<std::filesystem::path> { co_return canonicalize(url); };
  co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), work);
}

rt::Task<void> OpenUrlFuncs::openUrl(std::string url, std::optional<ApplicationSelector> selector) {
  const std::filesystem::path path = co_await canonicalizeLocalPath(url);
  const auto candidate = co_await ApplicationSelectionFuncs::selectApplication(selector);
  if (!candidate) {
    throw NotFoundException("No matching local application found for " + url + " given " + (selector ? selector->Text() : "null"));
  }
  const auto opener = PathOpeningEntityType::pathOpenerFor(candidate);
  if (!opener) {
    throw NotFoundException("The '" + candidate->getApplicationInfo().family + "' family cannot open a path");
  }
  co_await opener->openPath(path);
}

}  // namespace app::daemon::navigation
