/*
 * Converts between UTF-8 and UTF-16 with two calls each way: the first measures the result, the
 * second fills a string of exactly that size.
 */
#include "brume/ide/core/platform/windows_text.h"

#include <windows.h>

namespace brume::core::windows_backend {

std::wstring widen(std::string_view text) {
  // Empty input returns early because the conversion call fails on a length of 0.
  if (text.empty()) return {};
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace brume::core::windows_backend
