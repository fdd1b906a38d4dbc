#include "applib/os/win/registry_helper.h"

#include "applib/os/win/argument_helper.h"
#include "kernel/base/native_text.h"

#include <cstdio>

namespace app::os::win {
namespace {

using namespace platform;

constexpr uint32_t kReadAccess = kKeyRead | kKeyWow64_64Key;               // 0x20119
constexpr uint32_t kWriteAccess = kKeyRead | kKeyWrite | kKeyWow64_64Key;  // 0x2011F

// A failed Win32 call, carrying the system's text for its code.
struct WindowsFailure {
  std::string message;
};

void check(const WindowsApi& api, int32_t code) {
  if (code != kErrorSuccess) throw WindowsFailure{api.errorMessage(code)};
}

std::string decimal(const std::vector<uint8_t>& bytes) {
  uint64_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) value = (value << 8) | bytes[i];
  return std::to_string(value);
}

}  // namespace

Win32RegistryHelper::Win32RegistryHelper(std::shared_ptr<WindowsApi> api, std::shared_ptr<logger::Logger> log)
    : api_(std::move(api)), log_(log ? std::move(log) : logger::taggedLogger("Win32RegistryHelper")) {}

std::string Win32RegistryHelper::rootKeyText(RegKey root) {
  if (root == kHkeyCurrentUser) return "HKEY_CURRENT_USER";
  if (root == kHkeyLocalMachine) return "HKEY_LOCAL_MACHINE";
  char text[32];
  std::snprintf(text, sizeof text, "native@0x%llx", static_cast<unsigned long long>(root));
  return text;
}

std::optional<std::string> Win32RegistryHelper::readRegValue(RegKey root, const std::string& keyPath,
                                                             const std::string& valueName) {
  try {
    RegKey key = 0;
    check(*api_, api_->regOpenKeyEx(root, keyPath, kReadAccess, &key));
    RegValueData value;
    const int32_t code = api_->regGetValue(key, valueName, kRrfRtAny, &value);
    api_->regCloseKey(key);
    check(*api_, code);
    switch (value.type) {
      case kRegSz:
      case kRegExpandSz: return fromUtf16Bytes(value.bytes);
      case kRegDword:
      case kRegQword: return decimal(value.bytes);
      default: return std::nullopt;  // binary and multi-string values are not texts
    }
  } catch (const WindowsFailure& failure) {
    log_->warn("Unable to read registry key " + rootKeyText(root) + "\\" + keyPath + " valueName '" + valueName +
               "': " + failure.message);
    return std::nullopt;
  }
}

void Win32RegistryHelper::writeRegValue(RegKey root, const std::string& keyPath, const std::string& valueName,
                                        const std::string& value) {
  try {
    RegKey created = 0;
    check(*api_, api_->regCreateKeyEx(root, keyPath, kRegOptionNonVolatile, kReadAccess, &created));
    api_->regCloseKey(created);
    RegKey key = 0;
    check(*api_, api_->regOpenKeyEx(root, keyPath, kWriteAccess, &key));
    const int32_t code = api_->regSetValueEx(key, valueName, kRegSz, toUtf16Bytes(value));
    api_->regCloseKey(key);
    check(*api_, code);
  } catch (const WindowsFailure& failure) {
    log_->warn("Unable to write registry key " + rootKeyText(root) + "\\" + keyPath + " valueName '" + valueName +
               "': " + failure.message);
  }
}

bool Win32RegistryHelper::registerProtocolHandler(const std::string& scheme, const std::filesystem::path& applicationPath,
                                                  const std::vector<std::string>& args) {
  const std::string classKey = "Software\\Classes\\" + scheme;
  writeRegValue(kHkeyCurrentUser, classKey, "", "\"URL: " + scheme + " Protocol\"");
  writeRegValue(kHkeyCurrentUser, classKey, "URL Protocol", "\"\"");
  std::vector<std::string> command{quill::util::Utf8OfPath(applicationPath)};
  command.insert(command.end(), args.begin(), args.end());
  writeRegValue(kHkeyCurrentUser, classKey + "\\shell\\open\\command", "",
                convertArgListToString(command) + " \"%1\"");
  log_->info("Registered protocol handler for " + scheme + " at " + quill::util::Utf8OfPath(std::filesystem::absolute(applicationPath)));
  return true;
}

std::optional<std::string> Win32RegistryHelper::readProtocolHandler(const std::string& scheme) {
  return readRegValue(kHkeyCurrentUser, "Software\\Classes\\" + scheme + "\\shell\\open\\command", "");
}

}  // namespace app::os::win
