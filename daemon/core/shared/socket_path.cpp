#include "daemon/core/shared/socket_path.h"

#include "applib/network/uds.h"
#include "applib/os/computed_once.h"
#include "applib/os/os.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/platform/account.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <fmt/format.h>
// The digest's own functions: SHA256() fetches its implementation from a provider, which makes OpenSSL
// load its configuration and providers (2 MiB resident) in a daemon that may never need them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace app::daemon::shared {

namespace fs = std::filesystem;
using app::network::UnixDomainSocketsUtil;
using quill::util::IllegalStateException;

namespace {

std::optional<fs::path> nonBlankVariable(const char* name) {
  const auto value = quill::util::EnvironmentVariable(name);
  if (!value || value->find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
  return quill::util::PathOfUtf8(*value);
}

}  // namespace

std::string DaemonSocket::stableHash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, text.data(), text.size());
  SHA256_Final(digest, &context);
  std::string hex;
  hex.reserve(32);
  for (int i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string DaemonSocket::userName() {
  if (auto name = CurrentAccount::name()) return *name;
  for (const char* variable : {"USER", "LOGNAME"}) {
    if (auto value = quill::util::EnvironmentVariable(variable); value && !value->empty()) return *value;
  }
  throw IllegalStateException("Cannot read the name of the current user");
}

const std::string& DaemonSocket::userNameHash() {
  static app::os::ComputedOnce<std::string> cell;
  return cell.get([] { return stableHash(userName()); });
}

std::optional<fs::path> DaemonSocket::getSocketBaseDirectory() {
  if (app::os::isLinux()) return nonBlankVariable("XDG_RUNTIME_DIR");
  const fs::path temp = fs::temp_directory_path();
  if (temp.empty()) return std::nullopt;
  return temp;
}

std::optional<fs::path> DaemonSocket::getSocketFallbackDirectory() {
  if (app::os::isWindows()) {
    auto root = nonBlankVariable("SystemRoot");
    if (!root) return std::nullopt;
    return *root / "Temp";
  }
  return fs::path("/tmp");
}

void DaemonSocket::ensurePrivateDirectory(const fs::path& directory) {
  CurrentAccount::makeOwnDirectory(directory);
  std::error_code error;
  const fs::file_status status = fs::symlink_status(directory, error);
  if (error) throw std::system_error(error, "Cannot inspect " + directory.string());
  if (status.type() != fs::file_type::directory) {
    throw IllegalStateException(directory.string() + " is not a directory of its own");
  }
  CurrentAccount::checkOwnedAndClosed(directory);
}

void DaemonSocket::createSocketDirectories(const fs::path& socketPath) {
  const fs::path parent = makeAbsolute(socketPath).parent_path();
  std::vector<fs::path> missing;
  for (fs::path at = parent; !at.empty() && !fs::exists(at); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.root_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    CurrentAccount::makeOwnDirectory(*it);
  }
}

std::string DaemonSocket::suitableFailure(std::string_view socketBaseName) {
  return fmt::format("Failed to find a suitable socket path for socket '{}'", socketBaseName);
}

void DaemonSocket::ensureOwnDirectory(const std::string& ownDirectory, std::string_view socketBaseName) {
  try {
    ensurePrivateDirectory(quill::util::PathOfUtf8(ownDirectory));
  } catch (...) {
    // Not a coroutine, so no cancellation reaches here; every failure is rethrown as the cause.
    throw IllegalStateException(suitableFailure(socketBaseName), std::current_exception());
  }
}

std::string DaemonSocket::joinedPath(std::string_view directory, std::string_view name, app::os::Os os) {
  const std::string_view separators = os == app::os::Os::Windows ? "\\/" : "/";
  std::string path(directory);
  if (!path.empty() && separators.find(path.back()) == std::string_view::npos) path += separators.front();
  return path.append(name);
}

bool DaemonSocket::fitsSocketAddress(std::string_view absolutePath, app::os::Os os) {
  return UnixDomainSocketsUtil::fitsUdsAddress(absolutePath, os);
}

DaemonSocket::Places DaemonSocket::currentPlaces() {
  const auto text = [](const std::optional<fs::path>& directory) -> std::optional<std::string> {
    if (!directory) return std::nullopt;
    return quill::util::Utf8OfPath(fs::absolute(*directory));
  };
  return Places{app::os::currentOs(), text(getSocketBaseDirectory()), text(getSocketFallbackDirectory()),
                stableHash(quill::util::Utf8OfPath(DaemonPaths::dataDirectory())), [] { return userNameHash(); }};
}

std::optional<DaemonSocket::Placement> DaemonSocket::placeSocket(const Places& places, std::string_view socketBaseName) {
  const std::string fileName = fmt::format("{}-{}", socketBaseName, places.dataDirectoryHash);
  if (places.baseDirectory) {
    std::string candidate = joinedPath(*places.baseDirectory, fileName, places.os);
    if (fitsSocketAddress(candidate, places.os)) return Placement{std::move(candidate), std::nullopt};
  }
  if (places.fallbackDirectory) {
    std::string own = joinedPath(*places.fallbackDirectory, fmt::format("velmorad-{}", places.userNameHash()), places.os);
    std::string candidate = joinedPath(own, fileName, places.os);
    if (fitsSocketAddress(candidate, places.os)) return Placement{std::move(candidate), std::move(own)};
  }
  return std::nullopt;
}

fs::path DaemonSocket::getSuitableSocketPath(std::string_view socketBaseName) {
  const std::optional<Placement> placement = placeSocket(currentPlaces(), socketBaseName);
  if (!placement) throw IllegalStateException(suitableFailure(socketBaseName));
  if (placement->ownDirectory) ensureOwnDirectory(*placement->ownDirectory, socketBaseName);
  return quill::util::PathOfUtf8(placement->path);
}

std::string DaemonSocket::computeSocketPath() {
  if (auto directory = DaemonPaths::envPath(DaemonPaths::ENV_VELMORA_DAEMON_SOCKET_DIRECTORY)) {
    const fs::path path = *directory / quill::util::PathOfUtf8(kOverrideFileName);
    if (UnixDomainSocketsUtil::isValidUdsPath(path)) return quill::util::Utf8OfPath(path);
    throw IllegalStateException(fmt::format("Socket path is longer than {} limit: {}",
                                            UnixDomainSocketsUtil::getMaxUdsPathLength(), path.string()));
  }
  return quill::util::Utf8OfPath(getSuitableSocketPath(kDaemonSocketBaseName));
}

const std::string& DaemonSocket::socketPath() {
  static app::os::ComputedOnce<std::string> cell;
  return cell.get([] { return computeSocketPath(); });
}

}  // namespace app::daemon::shared
