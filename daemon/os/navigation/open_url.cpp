#include "daemon/os/navigation/open_url.h"

#include "applib/uri/uri.h"
#include "daemon/endpoints/runtime/server/status_pages.h"
#include "daemon/entities/domain/entity_types.h"
#include "daemon/os/files/real_path.h"
#include "kernel/base/native_text.h"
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

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// What a file URI names locally: absolute, hierarchical, a path and nothing else but, on Windows, the
// host of a UNC share.
std::string localPathOf(const app::uri::Uri& uri, app::os::Os os) {
  if (uri.isOpaque()) throw IllegalArgumentException("URI is not hierarchical");
  const bool windows = os == app::os::Os::Windows;
  const bool hasAuthority = uri.rawAuthority() && !uri.rawAuthority()->empty();
  if (hasAuthority && (!windows || uri.rawUserInfo() || uri.port() || !uri.host())) {
    throw IllegalArgumentException("URI has an authority component");
  }
  if (uri.rawQuery()) throw IllegalArgumentException("URI has a query component");
  if (uri.rawFragment()) throw IllegalArgumentException("URI has a fragment component");
  const auto path = uri.path();
  if (!path || path->empty()) throw IllegalArgumentException("URI path component is empty");
  if (path->find('\0') != std::string::npos) throw IllegalArgumentException("Nul character not allowed");
  if (!windows) return *path;
  if (hasAuthority) {
    // A share needs its name after the host: "//host" alone names nothing that can be opened.
    if (path->size() < 2) throw IllegalArgumentException("UNC path component is missing");
    return "//" + *uri.host() + *path;
  }
  // "/C:" and "/C:/x" are drive paths; the slash before the letter belongs to the URI, not the path.
  if (path->size() >= 3 && (*path)[0] == '/' && isDriveLetter((*path)[1]) && (*path)[2] == ':' &&
      (path->size() == 3 || (*path)[3] == '/')) {
    return path->size() == 3 ? path->substr(1) + "/" : path->substr(1);
  }
  return *path;
}

app::uri::Uri parsed(const std::string& url) {
  try {
    return app::uri::Uri::parse(url);
  } catch (...) {
    throw IllegalArgumentException("URL is malformed: " + quoted(url), std::current_exception());
  }
}

std::filesystem::path canonicalize(const std::string& url) {
  const std::filesystem::path local = quill::util::PathOfUtf8(OpenUrlFuncs::localPathText(url));
  try {
    return app::daemon::os::files::realPath(local);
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

std::string OpenUrlFuncs::localPathText(const std::string& url, app::os::Os os) {
  const app::uri::Uri uri = parsed(url);
  if (!isFileScheme(uri.scheme())) throw IllegalArgumentException("URL must use the 'file' scheme: " + quoted(url));
  try {
    return localPathOf(uri, os);
  } catch (...) {  // not a coroutine: every failure of the conversion becomes the caller's invalid-path error
    throw IllegalArgumentException("URL is not a valid local path: " + quoted(url), std::current_exception());
  }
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
