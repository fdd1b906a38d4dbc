#pragma once
// String values under the registry and the protocol-handler layout of a URI scheme:
//   Software\Classes\<scheme>                     (default) "\"URL: <scheme> Protocol\""
//   Software\Classes\<scheme>                     "URL Protocol" = two double quotes
//   Software\Classes\<scheme>\shell\open\command  (default) <quoted app and args> "%1"
// All keys in the 64-bit view. Windows failures are logged as warnings, never raised.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "applib/logger/logger.h"
#include "applib/os/platform/windows_api.h"

namespace app::os::win {

class Win32RegistryHelper {
 public:
  explicit Win32RegistryHelper(std::shared_ptr<platform::WindowsApi> api, std::shared_ptr<logger::Logger> log = nullptr);

  bool registerProtocolHandler(const std::string& scheme, const std::filesystem::path& applicationPath,
                               const std::vector<std::string>& args = {});
  std::optional<std::string> readProtocolHandler(const std::string& scheme);
  std::optional<std::string> readRegValue(platform::RegKey root, const std::string& keyPath, const std::string& valueName);
  void writeRegValue(platform::RegKey root, const std::string& keyPath, const std::string& valueName,
                     const std::string& value);

  static std::string rootKeyText(platform::RegKey root);

 private:
  std::shared_ptr<platform::WindowsApi> api_;
  std::shared_ptr<logger::Logger> log_;
};

}  // namespace app::os::win
