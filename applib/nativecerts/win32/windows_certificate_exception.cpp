/*
 * Turns Windows error codes into exception messages and converts text between UTF-16 and UTF-8.
 * The exception's constructor calls describe, which asks Kernel32Ext::formatMessage for the system
 * text; that one calls FormatMessageW, decodes the buffer to code points, trims it and encodes it
 * as UTF-8. Failures on this path become part of the message, so the error code is still reported.
 */
#include "applib/nativecerts/win32/windows_certificate_exception.h"

#include <cstdio>
#include <vector>

#include "applib/logger/failure_text.h"
#include "kernel/base/utf8.h"

namespace app::nativecerts::win32 {
namespace {

constexpr uint32_t kFormatMessageFromSystem = 0x1000;
// Leaves placeholders such as %1 in the text as they are. Without it they would be filled from
// Arguments, which is null here.
constexpr uint32_t kFormatMessageIgnoreInserts = 0x200;
// Counted in UTF-16 units, as nSize expects, not in bytes.
constexpr uint32_t kBufferUnits = 4096;

std::string hex(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", code);
  return text;
}

// White space as the platform's text functions see it; the non-breaking spaces are not.
bool isWhiteSpace(char32_t c) {
  // Has to come first because 0x2007 lies inside the range 0x2000 to 0x200A accepted below.
  if (c == 0x00A0 || c == 0x2007 || c == 0x202F) return false;
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x205F || c == 0x3000;
}

std::u32string decodeUtf16(const char16_t* units, size_t maxUnits) {
  std::u32string out;
  for (size_t i = 0; i < maxUnits && units[i] != 0; ++i) {
    char32_t c = units[i];
    // The bound on i + 1 keeps a high surrogate in the last unit from reading past the buffer.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < maxUnits && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // For D83D DE00: 0x3D shifted left by 10 is 0xF400, plus 0x200 and 0x10000 gives 0x1F600.
      // The increment consumes the second unit.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner becomes the replacement character.
      c = 0xFFFD;
    }
    out += c;
  }
  return out;
}

std::string encodeUtf8(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) quill::util::AppendUtf8(out, c);
  return out;
}

}  // namespace

std::string utf16ToUtf8(const char16_t* units, size_t maxUnits) { return encodeUtf8(decodeUtf16(units, maxUnits)); }

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  quill::util::ForEachUtf16Unit(text, [&](uint32_t unit) { out += static_cast<char16_t>(unit); });
  return out;
}

Kernel32Ext::Kernel32Ext(std::string library)
    : functions_("Kernel32", [library] {
        NativeLibrary opened(library);
        auto formatMessageW =
            opened.downcall<uint32_t(uint32_t, const void*, uint32_t, uint32_t, void*, uint32_t, void*)>(
                "FormatMessageW");
        // The function is looked up before this move, while opened still holds the library.
        return Functions{std::move(opened), formatMessageW};
      }) {}

Kernel32Ext& Kernel32Ext::instance() {
  static Kernel32Ext instance;
  return instance;
}

uint32_t Kernel32Ext::FormatMessageW(uint32_t dwFlags, const void* lpSource, uint32_t dwMessageId,
                                     uint32_t dwLanguageId, void* lpBuffer, uint32_t nSize, void* Arguments) {
  return callNative("FormatMessageW", [&] {
    return functions_.get().formatMessageW(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize, Arguments);
  });
}

std::optional<std::string> Kernel32Ext::formatMessage(uint32_t errorCode) {
  std::vector<char16_t> buffer(kBufferUnits, 0);
  const uint32_t written = FormatMessageW(kFormatMessageFromSystem | kFormatMessageIgnoreInserts, nullptr, errorCode,
                                          0, buffer.data(), kBufferUnits, nullptr);
  // Zero units written means that no text was produced for the code.
  if (written < 1) return std::nullopt;
  auto text = decodeUtf16(buffer.data(), buffer.size());
  // System messages usually end in a line break, which would otherwise split the exception text.
  size_t begin = 0, end = text.size();
  while (begin < end && isWhiteSpace(text[begin])) ++begin;
  while (end > begin && isWhiteSpace(text[end - 1])) --end;
  return encodeUtf8(text.substr(begin, end - begin));
}

std::string WindowsCertificateException::describe(uint32_t errorCode, Kernel32Ext& kernel32) {
  // Runs while another exception is being built, so a throw from here would replace the error
  // being reported.
  try {
    return kernel32.formatMessage(errorCode).value_or("<no system message>");
  } catch (...) {
    return "<unable to format message: " + logger::failureText(std::current_exception()) + ">";
  }
}

// For code 2 the message begins "CertOpenStore failed with error 0x2: ", the hex digits being
// neither padded nor upper case.
WindowsCertificateException::WindowsCertificateException(const std::string& callName, uint32_t errorCode,
                                                         Kernel32Ext& kernel32)
    : IllegalStateException(callName + " failed with error 0x" + hex(errorCode) + ": " + describe(errorCode, kernel32)) {}

}  // namespace app::nativecerts::win32
