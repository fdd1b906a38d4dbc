// The running system as Windows describes it, read by the Windows build.
#include <gtest/gtest.h>

#include <windows.h>

#include <regex>

#include "applib/os/os.h"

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

}  // namespace
}  // namespace app::os
