#pragma once
// The error of a failed Windows certificate call: "<call> failed with error 0x<code>: <system text>",
// the text coming from FormatMessageW of Kernel32.

#include <cstdint>
#include <optional>
#include <string>

#include "applib/nativecerts/native_library.h"
#include "kernel/base/errors.h"

namespace app::nativecerts::win32 {

class Kernel32Ext {
 public:
  explicit Kernel32Ext(std::string library = "Kernel32.dll");
  static Kernel32Ext& instance();

  // The system's text for the code, trimmed; none when it has none.
  std::optional<std::string> formatMessage(uint32_t errorCode);
  uint32_t FormatMessageW(uint32_t dwFlags, const void* lpSource, uint32_t dwMessageId, uint32_t dwLanguageId,
                          void* lpBuffer, uint32_t nSize, void* Arguments);

 private:
  struct Functions {
    NativeLibrary library;
    Downcall<uint32_t(uint32_t, const void*, uint32_t, uint32_t, void*, uint32_t, void*)> formatMessageW;
  };
  OnceBinding<Functions> functions_;
};

class WindowsCertificateException : public quill::util::IllegalStateException {
 public:
  WindowsCertificateException(const std::string& callName, uint32_t errorCode,
                              Kernel32Ext& kernel32 = Kernel32Ext::instance());
  // The system's text, "<no system message>", or "<unable to format message: ...>"; never fails.
  static std::string describe(uint32_t errorCode, Kernel32Ext& kernel32 = Kernel32Ext::instance());
};

// The UTF-16 units up to the first zero as UTF-8.
std::string utf16ToUtf8(const char16_t* units, size_t maxUnits);
std::u16string utf8ToUtf16(std::string_view text);

}  // namespace app::nativecerts::win32
