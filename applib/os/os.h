#pragma once
// The operating system and processor architecture the daemon runs on.

#include <array>
#include <string>
#include <string_view>

namespace app::os {

enum class Os { Windows, Linux, Mac };
inline constexpr std::array<Os, 3> kOsValues = {Os::Windows, Os::Linux, Os::Mac};
std::string_view displayName(Os os);  // "Windows", "Linux", "macOS"
std::string_view name(Os os);         // "Windows", "Linux", "Mac"

// "windows..." / "mac..." / "linux..." in any letter case; anything else fails with
// IllegalStateException "Unknown OS type <lower-cased name>".
Os osFromString(std::string_view name);

// The platform's own name for the running system ("Linux", "Mac OS X", "Windows"); fails with
// IllegalStateException when the system cannot tell.
std::string platformOsName();

// Computed once from the platform; a failed computation is tried again at the next use.
Os currentOs();
std::string currentOsVersion();
inline bool isWindows() { return currentOs() == Os::Windows; }
inline bool isLinux() { return currentOs() == Os::Linux; }
inline bool isMac() { return currentOs() == Os::Mac; }
inline bool isUnix() { return currentOs() != Os::Windows; }

enum class CpuArch { ARM64, X86_64 };
inline constexpr std::array<CpuArch, 2> kCpuArchValues = {CpuArch::ARM64, CpuArch::X86_64};
std::string_view displayName(CpuArch arch);  // "arm64", "x64"
std::string_view name(CpuArch arch);         // "ARM64", "X86_64"

// Exactly "aarch64" or "arm64" gives ARM64; every other name X86_64.
CpuArch cpuArchFromString(std::string_view name);
CpuArch currentCpuArch();
inline bool isArm64() { return currentCpuArch() == CpuArch::ARM64; }

}  // namespace app::os
