#include "applib/os/os.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

#include <cerrno>
#include <cstring>

#include "applib/os/computed_once.h"
#include "kernel/base/errors.h"

namespace app::os {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

#if defined(_WIN32)
// "major.minor" of the running Windows. RtlGetVersion answers truthfully where GetVersionEx answers what
// the program's manifest declares.
std::string systemVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto rtlGetVersion =
      ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
            : nullptr;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!rtlGetVersion || rtlGetVersion(&info) != 0) {
    throw quill::util::IllegalStateException("RtlGetVersion failed");
  }
  return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion);
}

// The processor's name as the platform spells it: "aarch64" or "amd64".
std::string machineName() {
  SYSTEM_INFO info{};
  ::GetNativeSystemInfo(&info);
  return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "aarch64" : "amd64";
}
#else
struct utsname unameOrThrow() {
  struct utsname info {};
  if (::uname(&info) != 0) throw quill::util::IllegalStateException(std::string("uname failed: ") + std::strerror(errno));
  return info;
}

std::string systemVersion() { return unameOrThrow().release; }
std::string machineName() { return unameOrThrow().machine; }
#endif

}  // namespace

std::string platformOsName() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "Mac OS X";
#else
  return unameOrThrow().sysname;
#endif
}

std::string_view displayName(Os os) {
  switch (os) {
    case Os::Windows: return "Windows";
    case Os::Linux: return "Linux";
    case Os::Mac: return "macOS";
  }
  return "?";
}

std::string_view name(Os os) {
  switch (os) {
    case Os::Windows: return "Windows";
    case Os::Linux: return "Linux";
    case Os::Mac: return "Mac";
  }
  return "?";
}

Os osFromString(std::string_view osName) {
  const std::string lowered = lower(osName);
  if (lowered.starts_with("windows")) return Os::Windows;
  if (lowered.starts_with("mac")) return Os::Mac;
  if (lowered.starts_with("linux")) return Os::Linux;
  throw quill::util::IllegalStateException("Unknown OS type " + lowered);
}

Os currentOs() {
  static ComputedOnce<Os> value;
  return value.get([] { return osFromString(platformOsName()); });
}

std::string currentOsVersion() {
  static ComputedOnce<std::string> value;
  return value.get([] { return systemVersion(); });
}

std::string_view displayName(CpuArch arch) { return arch == CpuArch::ARM64 ? "arm64" : "x64"; }
std::string_view name(CpuArch arch) { return arch == CpuArch::ARM64 ? "ARM64" : "X86_64"; }

CpuArch cpuArchFromString(std::string_view archName) {
  return archName == "aarch64" || archName == "arm64" ? CpuArch::ARM64 : CpuArch::X86_64;
}

CpuArch currentCpuArch() {
  static ComputedOnce<CpuArch> value;
  return value.get([] { return cpuArchFromString(machineName()); });
}

}  // namespace app::os
