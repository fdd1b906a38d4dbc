/*
 * Gives up root in favour of the account that called sudo. The path runs from the SUDO_ variables
 * through strict parsing to the account database, which must confirm that the name belongs to the
 * id, and then to dropPrivileges, which changes the ids and checks the result. Each step that
 * fails writes its reason to the error stream and ends the path with false or nullopt. Environment
 * and system calls are passed in, and the overload without arguments supplies the real ones.
 */
#include "daemon/core/elevation/unix_deelevation.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace app::daemon::elevation {

namespace {

// The leading :: is needed in these methods: without it each name would resolve to the member
// itself rather than to the system call.
class SystemLibC final : public DeElevationLibC {
 public:
  int initgroups(const std::string& user, gid_t gid) override { return ::initgroups(user.c_str(), gid); }
  int setgid(gid_t gid) override { return ::setgid(gid); }
  int setuid(uid_t uid) override { return ::setuid(uid); }
  uid_t geteuid() override { return ::geteuid(); }
  uid_t getuid() override { return ::getuid(); }
  gid_t getegid() override { return ::getegid(); }
};

// The whole text: an optional sign and decimal digits within 32 bits.
std::optional<int32_t> parseInt32(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const char* begin = text->data();
  const char* end = begin + text->size();
  // std::from_chars accepts a minus sign but no plus, so a plus is skipped by hand.
  if (*begin == '+') ++begin;
  int32_t value = 0;
  const auto [at, error] = std::from_chars(begin, end, value);
  // Requiring at == end rejects trailing text: "12abc" parses as 12 but stops at the "a". A number
  // beyond 32 bits sets the error instead.
  if (error != std::errc() || at != end || begin == end) return std::nullopt;
  return value;
}

bool blank(const std::string& text) {
  // The unsigned type matters, because std::isspace is undefined for negative values and plain
  // char may be signed. Empty text runs no iteration and counts as blank.
  for (unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

}  // namespace

std::string SudoEnvironment::text() const {
  return "SudoEnvironment(user=" + user + ", uid=" + std::to_string(uid) + ", gid=" + std::to_string(gid) +
         ", home=" + home + ")";
}

DeElevationLibC& DeElevationLibC::system() {
  static SystemLibC libc;
  return libc;
}

std::optional<PasswdEntry> UnixDeElevation::lookupPasswd(int32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no size, and then 16384 bytes are used.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown id is no error for getpwuid_r: it returns 0 and leaves found null, so both must be
  // tested.
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  // The strings that found points to live in the local buffer, so they are copied into the result
  // before the function returns.
  return PasswdEntry{found->pw_name ? found->pw_name : "", static_cast<int32_t>(found->pw_uid),
                     static_cast<int32_t>(found->pw_gid), found->pw_dir ? found->pw_dir : ""};
}

std::optional<SudoEnvironment> UnixDeElevation::resolveSudoEnvironment(const std::string& sudoUser, int32_t sudoUid,
                                                                       int32_t sudoGid, std::ostream& err) {
  const auto entry = lookupPasswd(sudoUid);
  if (!entry) {
    err << "De-elevation not possible: no account with the id " << sudoUid << std::endl;
    return std::nullopt;
  }
  // The id decides which account is meant and the name has to agree with it. For example, "root"
  // with the id of nobody is refused.
  if (entry->name != sudoUser) {
    err << "De-elevation not possible: SUDO_USER " << sudoUser << " is not the account " << entry->name << " of SUDO_UID "
        << sudoUid << std::endl;
    return std::nullopt;
  }
  // The home comes from the account database, not from the environment.
  return SudoEnvironment{sudoUser, sudoUid, sudoGid, entry->home};
}

std::optional<SudoEnvironment> UnixDeElevation::resolveSudoEnvironment(const Environment& environment, std::ostream& err) {
  const auto user = environment("SUDO_USER");
  if (!user || blank(*user)) {
    err << "De-elevation not possible: SUDO_USER is not set" << std::endl;
    return std::nullopt;
  }
  const auto uid = parseInt32(environment("SUDO_UID"));
  if (!uid) {
    err << "De-elevation not possible: SUDO_UID is missing or not a valid integer" << std::endl;
    return std::nullopt;
  }
  const auto gid = parseInt32(environment("SUDO_GID"));
  if (!gid) {
    err << "De-elevation not possible: SUDO_GID is missing or not a valid integer" << std::endl;
    return std::nullopt;
  }
  return resolveSudoEnvironment(*user, *uid, *gid, err);
}

// The order is essential: initgroups and setgid need root, so setuid has to come last. A failure
// midway is not rolled back and may leave the groups already changed, so after false the caller
// must not carry on.
bool UnixDeElevation::dropPrivileges(const SudoEnvironment& sudo, DeElevationLibC& libc, std::ostream& err) {
  // Zero would keep root, and a negative number would turn into a huge unsigned id in the casts
  // below, so both are refused before the first call.
  if (sudo.uid <= 0 || sudo.gid <= 0) {
    err << "De-elevation not possible: refusing the ids uid=" << sudo.uid << ", gid=" << sudo.gid << std::endl;
    return false;
  }
  const auto uid = static_cast<uid_t>(sudo.uid);
  const auto gid = static_cast<gid_t>(sudo.gid);
  if (libc.initgroups(sudo.user, gid) != 0) {
    err << "De-elevation failed: initgroups(" << sudo.user << ", " << gid << ") failed" << std::endl;
    return false;
  }
  if (libc.setgid(gid) != 0) {
    err << "De-elevation failed: setgid(" << gid << ") failed" << std::endl;
    return false;
  }
  if (libc.setuid(uid) != 0) {
    err << "De-elevation failed: setuid(" << uid << ") failed" << std::endl;
    return false;
  }
  // Here success is the failure: if root can be taken back, the drop was not permanent. When root
  // calls setuid, the real, effective and saved ids all change, so this attempt should be denied.
  if (libc.setuid(0) == 0) {
    err << "De-elevation failed: root could be regained after the drop" << std::endl;
    return false;
  }
  // Asks the system for the ids actually in force instead of relying on the return values above.
  if (libc.geteuid() != uid || libc.getuid() != uid || libc.getegid() != gid) {
    err << "De-elevation failed: the process does not run as " << sudo.text() << std::endl;
    return false;
  }
  err << "Dropped privileges to " << sudo.text() << std::endl;
  return true;
}

// When the account cannot be resolved, the exact reason has already been written, and the line
// added here states the consequence.
bool UnixDeElevation::ensureSafePrivileges(const Environment& environment, DeElevationLibC& libc, std::ostream& err) {
  const auto sudo = resolveSudoEnvironment(environment, err);
  if (!sudo) {
    err << "Refusing to run with unsafe elevated privileges: cannot resolve SUDO environment" << std::endl;
    return false;
  }
  return dropPrivileges(*sudo, libc, err);
}

bool UnixDeElevation::ensureSafePrivileges() {
  const Environment environment = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copies the value, since the memory getenv points to belongs to the environment and may
    // change later.
    return std::string(value);
  };
  return ensureSafePrivileges(environment, DeElevationLibC::system(), std::cerr);
}

}  // namespace app::daemon::elevation
