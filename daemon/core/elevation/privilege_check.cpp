/*
 * Decides whether the process may continue with its current privileges.
 * isSafeToRunWithCurrentPrivileges packs the platform queries into callbacks, and decide calls
 * them one by one, stopping at the first answer that settles the matter. An elevated process
 * passes only through the Linux container check or the Windows account check, and an exception
 * from a query counts as a refusal. Container detection searches two files line by line with a
 * PCRE2 pattern.
 */
#include "daemon/core/elevation/privilege_check.h"

#include "applib/logger/failure_text.h"
#include "daemon/os/platform/windows_deelevation.h"
#include "daemon/os/platform/windows_token.h"
#include "kernel/base/errors.h"

// Must be defined before pcre2.h is included, because the header uses it to map the generic names,
// such as pcre2_compile, to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <fstream>
#include <iostream>
#include <memory>

namespace app::daemon::elevation {

namespace fs = std::filesystem;
using app::os::Os;

namespace {

// Owns a compiled pattern and the match data that foundIn writes to. Copying is deleted because
// two owners would free the same pointers twice.
class Pattern {
 public:
  explicit Pattern(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &error, &offset, nullptr);
    // The destructor does not run when a constructor throws, which is fine at this point as
    // nothing has been allocated yet.
    if (!code_) throw quill::util::IllegalArgumentException("Invalid pattern " + pattern);
    match_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Pattern() {
    pcre2_match_data_free(match_);
    pcre2_code_free(code_);
  }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  bool foundIn(const std::string& text) const {
    // The search is unanchored, so a hit in the middle of the text counts. PCRE2 reports no match
    // and matching errors as negative numbers, and both give false.
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match_, nullptr) >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* match_ = nullptr;
};

}  // namespace

bool ContainerDetection::hasMatchingLineInFile(const fs::path& file, const std::string& pattern, std::ostream& err) {
  std::error_code missing;
  if (!fs::exists(file, missing)) return false;
  std::ifstream in(file);
  if (!in) throw quill::util::IOException("Cannot read " + file.string());
  const Pattern compiled(pattern);
  for (std::string line; std::getline(in, line);) {
    if (compiled.foundIn(line)) {
      err << "Detected container via " << file.string() << ": " << line << std::endl;
      return true;
    }
  }
  // The loop ends at the end of the file as well as on a read error; only bad() tells them apart,
  // so that a broken read is not taken for "no marker".
  if (in.bad()) throw quill::util::IOException("Cannot read " + file.string());
  return false;
}

bool ContainerDetection::isRunningInContainer(const fs::path& cgroup, const fs::path& mountinfo, std::ostream& err) {
  // The second file is read only when the first has no hit, so at most one "Detected" line is
  // written. The second pattern needs exactly 64 characters of a-z or 0-9 between the slashes.
  return hasMatchingLineInFile(cgroup, "name=openrc:/docker", err) ||
         hasMatchingLineInFile(mountinfo, "/docker/containers/[a-z0-9]{64}/", err);
}

bool ContainerDetection::isRunningInContainer() {
  if (app::os::currentOs() != Os::Linux) {
    throw quill::util::IllegalArgumentException("Container detection is only supported on Linux");
  }
  return isRunningInContainer(CGROUP_FILE, MOUNTINFO_FILE, std::cerr);
}

bool ElevatedPrivilegeCheck::isRunningElevated() {
#if defined(_WIN32)
  return app::daemon::os::platform::WindowsTokenState::ofCurrentProcess(*app::daemon::os::platform::nativeWindows().advapi32).isElevated();
#else
  return ::geteuid() == 0;
#endif
}

bool ElevatedPrivilegeCheck::decide(const Inputs& inputs, std::ostream& err) {
  try {
    // Comes first so that an ordinary process is accepted without reading container files or
    // querying the account.
    if (!inputs.isRunningElevated()) return true;
    if (inputs.os == Os::Linux && inputs.isRunningInContainer()) {
      err << "Running under elevation is allowed: a containerized environment is detected" << std::endl;
      return true;
    }
    if (inputs.os == Os::Windows && inputs.isElevatedOnlyWindowsAccount()) {
      err << "Running under elevation is allowed: Windows account has no de-elevated counterpart (no UAC split token)"
          << std::endl;
      return true;
    }
    err << "Refusing to run with the current privileges outside of a container" << std::endl;
    // Still inside the try: if describing the token throws, the catch adds its report and the
    // answer stays false.
    if (inputs.os == Os::Windows) err << inputs.describeCurrentProcessToken() << std::endl;
    return false;
  } catch (...) {
    err << "Failed to check whether it's safe to run the daemon with the current privileges:\n"
        << app::logger::failureReport(std::current_exception()) << std::endl;
    return false;
  }
}

bool ElevatedPrivilegeCheck::isSafeToRunWithCurrentPrivileges() {
  namespace platform = app::daemon::os::platform;
  const Os os = app::os::currentOs();
  // The queries are wrapped, not run here, so that their exceptions arise inside decide's try. It
  // also keeps container detection, which throws on other systems, from being called anywhere but
  // on Linux.
  Inputs inputs{os, [] { return isRunningElevated(); }, [] { return ContainerDetection::isRunningInContainer(); },
                [] { return platform::ElevatedOnlyAccountDetection::isElevatedOnlyWindowsAccount(*platform::nativeWindows().advapi32, std::cerr); },
                [] { return platform::WindowsTokenStateFuncs::describeCurrentProcessTokenSafe(*platform::nativeWindows().advapi32); }};
  return decide(inputs, std::cerr);
}

}  // namespace app::daemon::elevation
