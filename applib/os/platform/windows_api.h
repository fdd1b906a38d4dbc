#pragma once
// The Windows calls the support library makes (registry functions and the ANSI code page), as an
// interface: the Windows build binds them to the system, other systems use the in-memory stand-in, so
// the Windows rules are testable everywhere. Codes and masks are those of the Win32 API.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace app::os::platform {

using RegKey = uint64_t;  // an opened key or a predefined root
inline constexpr RegKey kHkeyCurrentUser = 0x80000001;
inline constexpr RegKey kHkeyLocalMachine = 0x80000002;

inline constexpr int32_t kErrorSuccess = 0;
inline constexpr int32_t kErrorFileNotFound = 2;
inline constexpr int32_t kErrorAccessDenied = 5;
inline constexpr int32_t kErrorInvalidHandle = 6;
inline constexpr int32_t kErrorMoreData = 234;

inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegQword = 11;

inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyWrite = 0x20006;
inline constexpr uint32_t kKeyWow64_64Key = 0x0100;
inline constexpr uint32_t kRegOptionNonVolatile = 0;
inline constexpr uint32_t kRrfRtAny = 0x0000ffff;

// Raw value as RegGetValue hands it back: the type and its bytes (strings as UTF-16LE with their
// terminating null; an expandable string already expanded).
struct RegValueData {
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
};

class WindowsApi {
 public:
  virtual ~WindowsApi() = default;
  virtual int32_t regOpenKeyEx(RegKey root, const std::string& subKey, uint32_t access, RegKey* opened) = 0;
  virtual int32_t regCreateKeyEx(RegKey root, const std::string& subKey, uint32_t options, uint32_t access,
                                 RegKey* opened) = 0;
  virtual int32_t regSetValueEx(RegKey key, const std::string& valueName, uint32_t type,
                                const std::vector<uint8_t>& data) = 0;
  virtual int32_t regGetValue(RegKey key, const std::string& valueName, uint32_t flags, RegValueData* value) = 0;
  virtual int32_t regCloseKey(RegKey key) = 0;
  // The system's text for an error code.
  virtual std::string errorMessage(int32_t code) const = 0;
  // GetACP.
  virtual uint32_t getACP() const = 0;
};

// The system's own calls (windows_native.cpp); Windows only.
std::shared_ptr<WindowsApi> nativeWindowsApi();

// UTF-8 to UTF-16LE bytes with the terminating null, and back (a trailing null is dropped).
std::vector<uint8_t> toUtf16Bytes(const std::string& utf8);
std::string fromUtf16Bytes(const std::vector<uint8_t>& bytes);

}  // namespace app::os::platform
