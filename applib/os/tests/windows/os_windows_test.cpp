// The running system as Windows describes it, read by the Windows build.
#include <gtest/gtest.h>

#include <windows.h>

#include <regex>
#include <string>

#include "applib/os/os.h"
#include "applib/os/os_info.h"
#include "kernel/base/native_text.h"

namespace app::os {
namespace {

TEST(OsWindows, NamesTheRunningSystemWindows) {
  EXPECT_EQ(platformOsName(), "Windows");
  EXPECT_EQ(currentOs(), Os::Windows);
  EXPECT_TRUE(isWindows());
  EXPECT_FALSE(isUnix());
}

TEST(OsWindows, VersionIsTheKernelsMajorAndMinor) {
  const std::string version = currentOsVersion();
  EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+)"))) << version;
  EXPECT_EQ(currentOsVersion(), version);
}

TEST(OsWindows, ArchitectureIsTheNativeProcessors) {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  const CpuArch expected = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? CpuArch::ARM64 : CpuArch::X86_64;
  EXPECT_EQ(currentCpuArch(), expected);
}

// A text value of the system's version key, read with the system's own reader; empty when missing.
std::string currentVersionValue(const wchar_t* name) {
  wchar_t buffer[512];
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name, RRF_RT_REG_SZ, nullptr,
                   buffer, &size) != ERROR_SUCCESS) {
    return "";
  }
  return quill::util::Utf8OfWide(buffer);
}

TEST(OsWindows, AdvancedLineHoldsTheRegistrysVersionAndTheCodePagesCharset) {
  const auto line = AdvancedOsInfo::currentString();
  ASSERT_TRUE(line);
  const std::string build = currentVersionValue(L"CurrentBuildNumber");
  ASSERT_FALSE(build.empty());
  // Without an update revision (Wine keeps none) the version is unknown.
  DWORD revision = 0;
  DWORD size = sizeof revision;
  const bool hasRevision = RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"UBR",
                                        RRF_RT_REG_DWORD, nullptr, &revision, &size) == ERROR_SUCCESS;
  const std::string version = hasRevision ? build + "." + std::to_string(revision) : "null";
  EXPECT_TRUE(line->starts_with("version=" + version + ", display_version=")) << *line;
  EXPECT_NE(line->find(", display_version=" + currentVersionValue(L"ProductName")), std::string::npos) << *line;
  const std::string charset = GetACP() == 65001 ? "UTF-8" : "windows-" + std::to_string(GetACP());
  EXPECT_TRUE(line->ends_with(", charset=" + charset)) << *line;
  EXPECT_EQ(AdvancedOsInfo::currentString(), line);
}

}  // namespace
}  // namespace app::os
