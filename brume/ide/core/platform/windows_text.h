#pragma once
// UTF-8 paths and texts to the system's UTF-16 and back. Compiled against the Windows headers only.
#include <string>
#include <string_view>

namespace brume::core::windows_backend {

std::wstring widen(std::string_view text);
// Each unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

}  // namespace brume::core::windows_backend
