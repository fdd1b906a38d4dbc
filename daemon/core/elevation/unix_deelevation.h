#pragma once
// A process refused for its privileges on Linux or macOS may drop back to the account that invoked
// sudo (SUDO_USER, SUDO_UID, SUDO_GID). Lines go to standard error, not to the log.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace app::daemon::elevation {

struct SudoEnvironment {
  std::string user;
  int32_t uid = 0;
  int32_t gid = 0;
  std::string home;
  bool operator==(const SudoEnvironment&) const = default;
  // "SudoEnvironment(user=.., uid=.., gid=.., home=..)"
  std::string text() const;
};

struct PasswdEntry {
  std::string name;
  int32_t uid = 0;
  int32_t gid = 0;
  std::string home;
};

// The C library calls of the drop, so that their order and checks can be followed.
class DeElevationLibC {
 public:
  virtual ~DeElevationLibC() = default;
  virtual int initgroups(const std::string& user, gid_t gid) = 0;
  virtual int setgid(gid_t gid) = 0;
  virtual int setuid(uid_t uid) = 0;
  virtual uid_t geteuid() = 0;
  virtual uid_t getuid() = 0;
  virtual gid_t getegid() = 0;
  static DeElevationLibC& system();
};

struct UnixDeElevation {
  using Environment = std::function<std::optional<std::string>(const char*)>;

  // True when the process now runs as the account that invoked sudo.
  static bool ensureSafePrivileges();
  static bool ensureSafePrivileges(const Environment& environment, DeElevationLibC& libc, std::ostream& err);
  static std::optional<SudoEnvironment> resolveSudoEnvironment(const Environment& environment, std::ostream& err);
  static std::optional<SudoEnvironment> resolveSudoEnvironment(const std::string& sudoUser, int32_t sudoUid, int32_t sudoGid,
                                                               std::ostream& err);
  static std::optional<PasswdEntry> lookupPasswd(int32_t uid);
  // initgroups, setgid, then setuid; ids of zero or below are refused; afterwards regaining root must
  // fail and the real and effective ids must be the account's.
  static bool dropPrivileges(const SudoEnvironment& sudo, DeElevationLibC& libc, std::ostream& err);
};

}  // namespace app::daemon::elevation
