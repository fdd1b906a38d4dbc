#include "daemon/core/shared/process_token.h"

#include "applib/logger/logger.h"
#include "applib/os/os.h"
#include "daemon/core/shared/bundle.h"
#include "kernel/base/errors.h"
#include "kernel/base/utf8.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace app::daemon::shared {

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("process-token");
  return logger;
}

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<std::string> linuxProcessToken(int64_t pid) {
  if (pid < 1) return std::nullopt;
  const auto fields = processStatFields(pid);
  if (!fields) {
    log()->warn("Can't read '/proc/" + std::to_string(pid) + "/stat'");
    return std::nullopt;
  }
  if (fields->size() <= 19) return std::nullopt;
  const std::string bootIdPath = "/proc/sys/kernel/random/boot_id";
  auto bootId = readWhole(bootIdPath);
  if (!bootId) {
    log()->warn("Cannot read '" + bootIdPath + "'");
    bootId = "no-boot-id";
  }
  // The boot id exactly as read, its line feed included: tokens are only ever compared whole.
  return *bootId + ":" + (*fields)[19];
}

}  // namespace

std::optional<std::vector<std::string>> processStatFields(int64_t pid) {
  const auto text = readWhole("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::optional<std::string> ProcessTokenFuncs::processToken(int64_t pid) {
  std::optional<std::string> part;
  switch (app::os::currentOs()) {
    case app::os::Os::Windows:
      part = windowsProcessToken(pid);
      break;
    case app::os::Os::Mac:
      part = macosProcessToken(pid);
      break;
    case app::os::Os::Linux:
      part = linuxProcessToken(pid);
      break;
  }
  if (!part) return std::nullopt;
  return std::to_string(pid) + ":" + *part;
}

#if !defined(_WIN32)
std::optional<std::string> ProcessTokenFuncs::windowsProcessToken(int64_t) {
  throw quill::util::UnsupportedOperationException("GetProcessTimes exists on Windows only");
}
#endif

#if defined(_WIN32)
std::optional<std::string> ProcessTokenFuncs::macosProcessToken(int64_t) {
  throw quill::util::UnsupportedOperationException("proc_pidinfo exists on macOS only");
}
#else
namespace {

// proc_bsdinfo of <sys/proc_info.h>, the SDK's fields in the SDK's order.
struct ProcBsdInfo {
  uint32_t pbi_flags;
  uint32_t pbi_status;
  uint32_t pbi_xstatus;
  uint32_t pbi_pid;
  uint32_t pbi_ppid;
  uint32_t pbi_uid;
  uint32_t pbi_gid;
  uint32_t pbi_ruid;
  uint32_t pbi_rgid;
  uint32_t pbi_svuid;
  uint32_t pbi_svgid;
  uint32_t rfu_1;
  char pbi_comm[16];
  char pbi_name[32];
  uint32_t pbi_nfiles;
  uint32_t pbi_pgid;
  uint32_t pbi_pjobc;
  uint32_t e_tdev;
  uint32_t e_tpgid;
  int32_t pbi_nice;
  uint64_t pbi_start_tvsec;
  uint64_t pbi_start_tvusec;
};
constexpr int kProcPidTBsdInfo = 3;

using ProcPidInfo = int (*)(int pid, int flavor, uint64_t arg, void* buffer, int size);

// libproc's proc_pidinfo, looked up once; raises where the library is missing.
ProcPidInfo procPidInfo() {
  static const ProcPidInfo function = [] {
    void* library = ::dlopen("/usr/lib/libproc.dylib", RTLD_LAZY | RTLD_LOCAL);
    if (!library) library = ::dlopen("/usr/lib/libSystem.B.dylib", RTLD_LAZY | RTLD_LOCAL);
    void* symbol = library ? ::dlsym(library, "proc_pidinfo") : nullptr;
    return reinterpret_cast<ProcPidInfo>(symbol);
  }();
  if (!function) throw quill::util::UnsupportedOperationException("proc_pidinfo cannot be loaded");
  return function;
}

}  // namespace

std::optional<std::string> ProcessTokenFuncs::macosProcessToken(int64_t pid) {
  if (!fitsNativePid(pid)) return std::nullopt;
  ProcBsdInfo info{};
  const int filled = procPidInfo()(static_cast<int>(pid), kProcPidTBsdInfo, 0, &info, static_cast<int>(sizeof info));
  if (filled != static_cast<int>(sizeof info)) return std::nullopt;
  return bsdStartText(static_cast<int64_t>(info.pbi_start_tvsec), static_cast<int64_t>(info.pbi_start_tvusec));
}
#endif

std::optional<std::string> ProcessTokenFuncs::processTokenSafe(int64_t pid) {
  try {
    return processToken(pid);
  } catch (...) {
    log()->error("Cannot compute process token for " + std::to_string(pid), std::current_exception());
    return std::nullopt;
  }
}

int64_t ProcessTokenFuncs::currentPid() {
#if defined(_WIN32)
  static const int64_t pid = ::_getpid();
#else
  static const int64_t pid = ::getpid();
#endif
  return pid;
}

const std::optional<std::string>& ProcessTokenFuncs::currentProcessToken() {
  static const std::optional<std::string> token = processTokenSafe(currentPid());
  return token;
}

std::filesystem::path DaemonVersion::overrideFileOf(const std::filesystem::path& bundle, app::os::Os os) {
  return os == app::os::Os::Mac ? bundle / "Contents" / VERSION_OVERRIDE_FILE_NAME : bundle / VERSION_OVERRIDE_FILE_NAME;
}

std::optional<std::string> DaemonVersion::readOverrideVersionIn(const std::filesystem::path& bundle, app::os::Os os) {
  const auto file = overrideFileOf(bundle, os);
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  const auto text = readWhole(file.string());
  if (!text || !quill::util::IsValidUtf8(*text)) return std::nullopt;
  constexpr const char* kBlank = " \t\r\n\f\v";
  const auto first = text->find_first_not_of(kBlank);
  if (first == std::string::npos) return std::string();
  return text->substr(first, text->find_last_not_of(kBlank) - first + 1);
}

std::optional<std::string> DaemonVersion::readOverrideVersion() {
  try {
    return readOverrideVersionIn(BundleFuncs::thisBundleDirectory(), app::os::currentOs());
  } catch (...) {
    return std::nullopt;
  }
}

app::tool::version::Version DaemonVersion::versionFrom(const std::optional<std::string>& overrideText) {
  const std::string text = overrideText.value_or(BUILT_IN);
  auto version = app::tool::version::Version::parseOrNull(text);
  if (!version) throw quill::util::IllegalStateException("Can't parse current version " + text);
  return *version;
}

app::tool::version::Version LazyVersion::get() {
  std::lock_guard guard(lock_);
  if (!value_) value_ = DaemonVersion::versionFrom(readOverride_());
  return *value_;
}

app::tool::version::Version DaemonVersion::CURRENT() {
  static LazyVersion current([] { return readOverrideVersion(); });
  return current.get();
}

const std::string& DaemonVersion::CURRENT_STRING() {
  static const std::string text = CURRENT().asString();
  return text;
}

}  // namespace app::daemon::shared
