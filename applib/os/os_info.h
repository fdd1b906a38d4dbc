#pragma once
// One line of operating-system detail for error reports, and the providers that gather it: the
// Windows registry and ANSI code page, the Linux release files and the C library's version.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "applib/logger/logger.h"
#include "applib/os/charset.h"
#include "applib/os/os.h"
#include "applib/os/platform/windows_api.h"
#include "applib/text/pattern.h"

namespace app::os {

struct WindowsInfo {
  Charset systemCharset;
  std::optional<std::string> systemVersion;  // "22631.4460"
  std::string systemDisplayVersion;          // "Windows 11 Pro 23H2"
  bool operator==(const WindowsInfo&) const = default;
};
std::string toString(const WindowsInfo& info);

struct LinuxDistroInfo {
  std::string id;
  std::string version;
  std::optional<std::string> name;
  std::optional<std::string> prettyName;
  bool operator==(const LinuxDistroInfo&) const = default;

  // Stands for "no release file found".
  static const LinuxDistroInfo& fallback();
};
std::string toString(const LinuxDistroInfo& info);

struct LinuxInfo {
  LinuxDistroInfo distroInfo;
  std::string glibcVersion;  // "0" when unknown
  bool operator==(const LinuxInfo&) const = default;
};
std::string toString(const LinuxInfo& info);

class LinuxDistroInfoProvider {
 public:
  virtual ~LinuxDistroInfoProvider() = default;
  virtual std::optional<LinuxDistroInfo> collectDistroInfo() const = 0;
};

// Reads one release file; for each field the first line whose pattern matches gives its first group.
class RegexLinuxDistroInfoProvider final : public LinuxDistroInfoProvider {
 public:
  RegexLinuxDistroInfoProvider(std::string filename, std::string idRegex, std::string versionRegex,
                               std::optional<std::string> nameRegex, std::optional<std::string> prettyNameRegex,
                               std::shared_ptr<logger::Logger> log = nullptr);

  std::optional<LinuxDistroInfo> collectDistroInfo() const override;
  std::optional<std::string> extractId(const std::string& line) const { return match(line, &idRegex_); }
  std::optional<std::string> extractVersion(const std::string& line) const { return match(line, &versionRegex_); }
  std::optional<std::string> extractName(const std::string& line) const { return match(line, pointer(nameRegex_)); }
  std::optional<std::string> extractPrettyName(const std::string& line) const {
    return match(line, pointer(prettyNameRegex_));
  }
  static std::optional<std::string> match(const std::string& line, const text::Pattern* pattern);

  const std::string& filename() const { return filename_; }
  std::string toString() const;

 private:
  static const text::Pattern* pointer(const std::optional<text::Pattern>& p) { return p ? &*p : nullptr; }
  std::string filename_;
  text::Pattern idRegex_;
  text::Pattern versionRegex_;
  std::optional<text::Pattern> nameRegex_;
  std::optional<text::Pattern> prettyNameRegex_;
  std::shared_ptr<logger::Logger> log_;
};

class LinuxInfoProvider {
 public:
  // The three release files of a Linux system, in the order they are tried.
  LinuxInfoProvider();
  explicit LinuxInfoProvider(std::vector<std::shared_ptr<const LinuxDistroInfoProvider>> providers);

  // The first provider's record wins; later files are not read.
  LinuxDistroInfo getDistroInfo() const;
  LinuxInfo getLinuxInfo() const { return LinuxInfo{getDistroInfo(), getGlibcVersion()}; }
  // Computed once; "0" off Linux or when the C library cannot tell.
  std::string getGlibcVersion() const;

  static std::vector<std::shared_ptr<const LinuxDistroInfoProvider>> defaultProviders(
      const std::string& root = "", std::shared_ptr<logger::Logger> log = nullptr);

 private:
  std::vector<std::shared_ptr<const LinuxDistroInfoProvider>> providers_;
};

class WindowsInfoProvider {
 public:
  static constexpr const char* kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

  explicit WindowsInfoProvider(std::shared_ptr<platform::WindowsApi> api,
                               std::shared_ptr<logger::Logger> log = nullptr);

  WindowsInfo getWindowsInfo() const;
  Charset getSystemCharset() const;
  std::optional<std::string> getSystemVersion() const;
  std::string getDisplayVersion() const;
  std::optional<std::string> getPropertyFromRegistry(const std::string& valueName) const;
  std::optional<int32_t> getIntPropertyFromRegistry(const std::string& valueName) const;

 private:
  std::optional<platform::RegValueData> readValue(const std::string& valueName) const;
  std::shared_ptr<platform::WindowsApi> api_;
  std::shared_ptr<logger::Logger> log_;
};

// The summary line for `os`: "version=..., display_version=..., charset=..." on Windows,
// "glibc=..., distro_id=..., distro_version=..., distro_name=..." on Linux, none on macOS.
std::optional<std::string> advancedOsInfoString(Os os, const WindowsInfoProvider* windows,
                                                const LinuxInfoProvider* linuxProvider);

struct AdvancedOsInfo {
  // The running system's line, computed once.
  static std::optional<std::string> currentString();
};

}  // namespace app::os
