#pragma once
// The daemon's Unix-domain socket path, derived from the data directory so that every client finds
// the same file without being told, and kept short enough for the socket address.
//
// Preferred: $XDG_RUNTIME_DIR/<name>-<data hash> (the temporary directory on Windows and macOS).
// Fallback, in the shared /tmp (%SystemRoot%\Temp on Windows): /tmp/velmorad-<user hash>/<name>-<data
// hash>, where the directory is the user's own entry, created owner-only and refused when anyone else
// owns it or may write to it.
// VELMORA_DAEMON_SOCKET_DIRECTORY overrides both: <directory>/qorl.

#include "applib/os/os.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app::daemon::shared {

struct DaemonSocket {
  static constexpr std::string_view kDaemonSocketBaseName = "velmorad";
  static constexpr std::string_view kOverrideFileName = "qorl";

  // Computed once per process; a failure is raised to the first asker and tried again next time.
  static const std::string& socketPath();
  static std::string computeSocketPath();

  // A path for any named socket of the daemon; fails with IllegalStateException "Failed to find a
  // suitable socket path for socket '<name>'".
  static std::filesystem::path getSuitableSocketPath(std::string_view socketBaseName);
  static std::optional<std::filesystem::path> getSocketBaseDirectory();
  static std::optional<std::filesystem::path> getSocketFallbackDirectory();

  // What the rule works from, as text, so that one system's rule can be worked out on another.
  struct Places {
    app::os::Os os = app::os::currentOs();
    std::optional<std::string> baseDirectory;      // absolute, UTF-8
    std::optional<std::string> fallbackDirectory;  // absolute, UTF-8; every user's
    std::string dataDirectoryHash;
    std::function<std::string()> userNameHash;  // asked only once the fallback is reached
  };
  // Where one socket goes, and the user's own directory in the shared fallback above it, which has to
  // be made and checked (ensurePrivateDirectory) before the socket is bound there.
  struct Placement {
    std::string path;
    std::optional<std::string> ownDirectory;
  };
  static Places currentPlaces();
  // None when no candidate fits the socket address.
  static std::optional<Placement> placeSocket(const Places& places, std::string_view socketBaseName);
  // `name` below `directory`, with the system's separator.
  static std::string joinedPath(std::string_view directory, std::string_view name, app::os::Os os);
  // Whether an absolute path fits the socket address: its UTF-8 bytes and the terminating zero.
  static bool fitsSocketAddress(std::string_view absolutePath, app::os::Os os);
  static std::string suitableFailure(std::string_view socketBaseName);
  // Makes and checks a placement's own directory (ensurePrivateDirectory); any failure there is the
  // placement of `socketBaseName` failing (IllegalStateException), with that failure as its cause.
  static void ensureOwnDirectory(const std::string& ownDirectory, std::string_view socketBaseName);

  // The first 16 bytes of SHA-256 over the UTF-8 text, as 32 lower-case hexadecimal digits.
  static std::string stableHash(std::string_view text);
  static const std::string& userNameHash();
  static std::string userName();

  // Makes sure `directory` is the current user's own directory that no one else can write to:
  // creates it owner-only when missing; refuses a symbolic link, another owner or group/other write
  // access with IllegalStateException.
  static void ensurePrivateDirectory(const std::filesystem::path& directory);
  // Creates the missing directories above a socket file, owner-only from creation.
  static void createSocketDirectories(const std::filesystem::path& socketPath);
};

}  // namespace app::daemon::shared
