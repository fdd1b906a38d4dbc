#include "applib/os/os_info.h"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#endif

#include <filesystem>
#include <fstream>

#include "applib/os/computed_once.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

namespace app::os {
namespace {

std::string orNull(const std::optional<std::string>& text) { return text.value_or("null"); }

std::shared_ptr<logger::Logger> orTagged(std::shared_ptr<logger::Logger> log, const char* tag) {
  return log ? std::move(log) : logger::taggedLogger(tag);
}

// A Win32 failure with the system's text for its code.
QUILL_DECLARE_ERROR(WindowsException, quill::util::Error);

}  // namespace

// ---- records ----

std::string toString(const WindowsInfo& info) {
  return "WindowsInfo(systemCharset=" + info.systemCharset.canonicalName + ", systemVersion=" +
         orNull(info.systemVersion) + ", systemDisplayVersion=" + info.systemDisplayVersion + ")";
}

const LinuxDistroInfo& LinuxDistroInfo::fallback() {
  static const LinuxDistroInfo kFallback{"unknown", "", std::nullopt, std::nullopt};
  return kFallback;
}

std::string toString(const LinuxDistroInfo& info) {
  return "LinuxDistroInfo(id=" + info.id + ", version=" + info.version + ", name=" + orNull(info.name) +
         ", prettyName=" + orNull(info.prettyName) + ")";
}

std::string toString(const LinuxInfo& info) {
  return "LinuxInfo(distroInfo=" + toString(info.distroInfo) + ", glibcVersion=" + info.glibcVersion + ")";
}

// ---- Linux ----

RegexLinuxDistroInfoProvider::RegexLinuxDistroInfoProvider(std::string filename, std::string idRegex,
                                                           std::string versionRegex,
                                                           std::optional<std::string> nameRegex,
                                                           std::optional<std::string> prettyNameRegex,
                                                           std::shared_ptr<logger::Logger> log)
    : filename_(std::move(filename)),
      idRegex_(std::move(idRegex)),
      versionRegex_(std::move(versionRegex)),
      log_(orTagged(std::move(log), "LinuxInfoProvider")) {
  if (nameRegex) nameRegex_.emplace(std::move(*nameRegex));
  if (prettyNameRegex) prettyNameRegex_.emplace(std::move(*prettyNameRegex));
}

std::optional<std::string> RegexLinuxDistroInfoProvider::match(const std::string& line, const text::Pattern* pattern) {
  if (!pattern) return std::nullopt;
  auto found = pattern->search(line);
  if (!found || found->groups.empty()) return std::nullopt;
  return found->groups[0].value_or("");
}

std::optional<LinuxDistroInfo> RegexLinuxDistroInfoProvider::collectDistroInfo() const {
  const std::filesystem::path file = quill::util::PathOfUtf8(filename_);
  if (!std::filesystem::exists(file)) return std::nullopt;
  std::ifstream in(file);
  if (!in) throw quill::util::IllegalStateException("Cannot read " + filename_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  auto first = [&](auto extract) -> std::optional<std::string> {
    for (const auto& line : lines) {
      if (auto value = (this->*extract)(line)) return value;
    }
    return std::nullopt;
  };
  LinuxDistroInfo info;
  info.id = first(&RegexLinuxDistroInfoProvider::extractId).value_or("unknown");
  info.version = first(&RegexLinuxDistroInfoProvider::extractVersion).value_or("");
  info.name = first(&RegexLinuxDistroInfoProvider::extractName).value_or("");
  info.prettyName = first(&RegexLinuxDistroInfoProvider::extractPrettyName).value_or(*info.name);
  log_->info("Linux distribution according to " + filename_ + ": " + app::os::toString(info));
  return info;
}

std::string RegexLinuxDistroInfoProvider::toString() const {
  auto source = [](const std::optional<text::Pattern>& p) { return p ? p->source() : std::string("null"); };
  return "RegexLinuxDistroInfoProvider(filename=" + filename_ + ", idRegex=" + idRegex_.source() +
         ", versionRegex=" + versionRegex_.source() + ", nameRegex=" + source(nameRegex_) +
         ", prettyNameRegex=" + source(prettyNameRegex_) + ")";
}

std::vector<std::shared_ptr<const LinuxDistroInfoProvider>> LinuxInfoProvider::defaultProviders(
    const std::string& root, std::shared_ptr<logger::Logger> log) {
  auto osRelease = [&](const std::string& file) {
    return std::make_shared<const RegexLinuxDistroInfoProvider>(
        root + file, R"re(^ID="?([^"]*)"?)re", R"re(^VERSION_ID="?((\d+\.?)*\d+)"?)re", R"re(^NAME="?([^"]*)"?)re",
        R"re(^PRETTY_NAME="?([^"]*)"?)re", log);
  };
  return {osRelease("/etc/os-release"), osRelease("/usr/lib/os-release"),
          std::make_shared<const RegexLinuxDistroInfoProvider>(root + "/etc/lsb-release", R"re(^DISTRIB_ID="?([^"]*)"?)re",
                                                               R"re(^DISTRIB_RELEASE="?((\d+\.?)*\d+)"?)re",
                                                               std::nullopt, std::nullopt, log)};
}

LinuxInfoProvider::LinuxInfoProvider() : providers_(defaultProviders()) {}

LinuxInfoProvider::LinuxInfoProvider(std::vector<std::shared_ptr<const LinuxDistroInfoProvider>> providers)
    : providers_(std::move(providers)) {}

LinuxDistroInfo LinuxInfoProvider::getDistroInfo() const {
  for (const auto& provider : providers_) {
    if (auto info = provider->collectDistroInfo()) return *info;
  }
  return LinuxDistroInfo::fallback();
}

std::string LinuxInfoProvider::getGlibcVersion() const {
  static ComputedOnce<std::string> value;
  return value.get([]() -> std::string {
    if (currentOs() != Os::Linux) return "0";
#if !defined(__GLIBC__)
    return "0";
#else
    try {
      const char* version = gnu_get_libc_version();
      if (!version) throw quill::util::IllegalStateException("gnu_get_libc_version returned nothing");
      return version;
    } catch (...) {
      logger::taggedLogger("LinuxInfoProvider")->warn("Unable to get glibc version", std::current_exception());
      return "0";
    }
#endif
  });
}

// ---- Windows ----

WindowsInfoProvider::WindowsInfoProvider(std::shared_ptr<platform::WindowsApi> api, std::shared_ptr<logger::Logger> log)
    : api_(std::move(api)), log_(orTagged(std::move(log), "WindowsInfoProvider")) {}

WindowsInfo WindowsInfoProvider::getWindowsInfo() const {
  auto charset = getSystemCharset();
  auto version = getSystemVersion();
  return WindowsInfo{std::move(charset), std::move(version), getDisplayVersion()};
}

Charset WindowsInfoProvider::getSystemCharset() const {
  const uint32_t acp = api_->getACP();
  if (acp == 65001) return utf8Charset();
  const std::string number = std::to_string(acp);
  for (const char* prefix : {"windows-", "x-windows-", "x-mswin-", "IBM", "x-IBM"}) {
    if (auto charset = lookupCharset(prefix + number)) {
      log_->info("Using charset " + charset->canonicalName + " for ACP " + number);
      return *charset;
    }
  }
  return utf8Charset();
}

std::optional<std::string> WindowsInfoProvider::getSystemVersion() const {
  auto build = getPropertyFromRegistry("CurrentBuildNumber");
  auto revision = getIntPropertyFromRegistry("UBR");
  if (!build || !revision) return std::nullopt;
  return *build + "." + std::to_string(*revision);
}

std::string WindowsInfoProvider::getDisplayVersion() const {
  auto product = getPropertyFromRegistry("ProductName").value_or("Windows");
  auto display = getPropertyFromRegistry("DisplayVersion");
  return display ? product + " " + *display : product;
}

std::optional<platform::RegValueData> WindowsInfoProvider::readValue(const std::string& valueName) const {
  try {
    platform::RegKey key = 0;
    int32_t code = api_->regOpenKeyEx(platform::kHkeyLocalMachine, kCurrentVersionKey, platform::kKeyRead, &key);
    if (code != platform::kErrorSuccess) throw WindowsException(api_->errorMessage(code));
    platform::RegValueData value;
    code = api_->regGetValue(key, valueName, platform::kRrfRtAny, &value);
    api_->regCloseKey(key);
    if (code != platform::kErrorSuccess) throw WindowsException(api_->errorMessage(code));
    return value;
  } catch (const WindowsException&) {
    log_->warn("Cannot fetch the " + valueName + " property from the Windows registry [Registry key: " +
                   kCurrentVersionKey + "]",
               std::current_exception());
    return std::nullopt;
  }
}

std::optional<std::string> WindowsInfoProvider::getPropertyFromRegistry(const std::string& valueName) const {
  auto value = readValue(valueName);
  if (!value) return std::nullopt;
  if (value->type != platform::kRegSz && value->type != platform::kRegExpandSz) {
    log_->warn("Cannot fetch the " + valueName + " property from the Windows registry [Registry key: " +
                   kCurrentVersionKey + "]",
               std::make_exception_ptr(WindowsException("Unexpected registry type " + std::to_string(value->type))));
    return std::nullopt;
  }
  return platform::fromUtf16Bytes(value->bytes);
}

std::optional<int32_t> WindowsInfoProvider::getIntPropertyFromRegistry(const std::string& valueName) const {
  auto value = readValue(valueName);
  if (!value) return std::nullopt;
  if (value->type != platform::kRegDword || value->bytes.size() != 4) {
    log_->warn("Cannot fetch the " + valueName + " property from the Windows registry [Registry key: " +
                   kCurrentVersionKey + "]",
               std::make_exception_ptr(WindowsException("Unexpected registry type " + std::to_string(value->type))));
    return std::nullopt;
  }
  const auto& b = value->bytes;
  return static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
}

// ---- summary ----

std::optional<std::string> advancedOsInfoString(Os os, const WindowsInfoProvider* windows,
                                                const LinuxInfoProvider* linuxProvider) {
  switch (os) {
    case Os::Windows: {
      auto info = windows->getWindowsInfo();
      return "version=" + orNull(info.systemVersion) + ", display_version=" + info.systemDisplayVersion +
             ", charset=" + info.systemCharset.canonicalName;
    }
    case Os::Linux: {
      auto info = linuxProvider->getLinuxInfo();
      const auto& distro = info.distroInfo;
      const std::string name = distro.prettyName ? *distro.prettyName : distro.name ? *distro.name : "Unknown";
      return "glibc=" + info.glibcVersion + ", distro_id=" + distro.id + ", distro_version=" + distro.version +
             ", distro_name=" + name;
    }
    case Os::Mac:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> AdvancedOsInfo::currentString() {
  static ComputedOnce<std::optional<std::string>> value;
  return value.get([] {
    const Os os = currentOs();
    if (os == Os::Linux) {
      LinuxInfoProvider provider;
      return advancedOsInfoString(os, nullptr, &provider);
    }
#if defined(_WIN32)
    if (os == Os::Windows) {
      WindowsInfoProvider provider(platform::nativeWindowsApi());
      return advancedOsInfoString(os, &provider, nullptr);
    }
#endif
    return std::optional<std::string>();
  });
}

}  // namespace app::os
