// The Windows back end of the bridge on the real system calls: owner-only directories and a
// process's identity read through its token, its times, its image and the Toolhelp snapshot.
#include <windows.h>
#include <aclapi.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brume/ide/core/platform/private_files_windows.h"
#include "brume/ide/core/platform/process_windows.h"
#include "brume/ide/core/platform/windows_rules.h"
#include "brume/ide/tests/windows/windows_test_support.h"

namespace brume::core::windows_backend {
namespace {

std::wstring temp_path(const std::wstring& name) {
  wchar_t base[MAX_PATH];
  DWORD length = GetTempPathW(MAX_PATH, base);
  static int counter = 0;
  return std::wstring(base, length) + name + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(++counter);
}

std::wstring own_image() {
  std::vector<wchar_t> module(32768);
  DWORD length = GetModuleFileNameW(nullptr, module.data(), DWORD(module.size()));
  return std::wstring(module.data(), length);
}

using windows_tests::system_program;
using windows_tests::utf8;
using windows_tests::WaitingChild;

TEST(ProcessIdentity, OwnProcessReadsBackItsImageUserAndStart) {
  const uint32_t self = GetCurrentProcessId();
  auto image = read_process_image_path(self);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, utf8(own_image()));
  EXPECT_TRUE(runs_as_current_user(self));
  auto start = read_process_start_time(self);
  ASSERT_TRUE(start);
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  const int64_t now_count = int64_t((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  EXPECT_LE(start->filetime, now_count);
  EXPECT_EQ(start->filetime, int64_t(116444736000000000ULL + start->unix_ms * 10000)) << "whole milliseconds in both forms";
  EXPECT_EQ(read_process_start_time(self)->unix_ms, start->unix_ms) << "two readings of one process agree";
}

TEST(ProcessIdentity, PidsThatNameNoProcessGiveNothing) {
  for (uint64_t pid : {uint64_t(UINT32_MAX) + 1, uint64_t(0xFFFFFFF0)}) {
    EXPECT_FALSE(read_process_start_time(pid)) << pid;
    EXPECT_FALSE(read_process_image_path(pid)) << pid;
  }
  EXPECT_FALSE(runs_as_current_user(0xFFFFFFF0));
}

TEST(ProcessIdentity, ChildDescendsFromThisProcessNotTheOtherWayRound) {
  WaitingChild child(system_program(L"cmd.exe"), L"/q /k");
  ASSERT_NE(child.pid(), 0u);
  const uint32_t self = GetCurrentProcessId();
  EXPECT_TRUE(descends_from(child.pid(), self));
  EXPECT_FALSE(descends_from(self, child.pid()));
  EXPECT_FALSE(descends_from(self, self)) << "this process is not its own descendant";
  auto image = read_process_image_path(child.pid());
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, utf8(system_program(L"cmd.exe")));
  auto child_start = read_process_start_time(child.pid());
  auto own_start = read_process_start_time(self);
  ASSERT_TRUE(child_start && own_start);
  EXPECT_GE(child_start->filetime, own_start->filetime);
}

TEST(ProcessIdentity, GrandchildDescendsThroughTwoGenerations) {
  // cmd starts a second cmd that waits on the same input; the second is found in the snapshot.
  WaitingChild child(system_program(L"cmd.exe"), L"/q /c \"" + system_program(L"cmd.exe") + L"\" /q /k");
  ASSERT_NE(child.pid(), 0u);
  std::optional<uint32_t> grandchild;
  // The grandchild appears once cmd has started it: look for it in snapshots until it is there.
  for (int attempt = 0; attempt < 3000 && !grandchild; ++attempt) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
      if (entry.th32ParentProcessID == child.pid()) grandchild = entry.th32ProcessID;
    CloseHandle(snapshot);
    if (!grandchild) SwitchToThread();
  }
  ASSERT_TRUE(grandchild) << "cmd never started its child";
  EXPECT_TRUE(descends_from(*grandchild, GetCurrentProcessId()));
  EXPECT_TRUE(descends_from(*grandchild, child.pid()));
}

// Whether a protected one-entry DACL set on a directory reads back as written; Wine keeps only
// what maps onto Unix modes.
bool system_keeps_dacls(const std::wstring& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  const bool kept = (control & SE_DACL_PROTECTED) != 0 && dacl && dacl->AceCount == 1;
  LocalFree(descriptor);
  return kept;
}

TEST(PrivateDirectory, CreatedForTheOwnerAlone) {
  const std::wstring path = temp_path(L"brume-ide-private-");
  ASSERT_EQ(create_owner_only_directory(path, windows::kOwnerDirectoryAccess), 0u);
  EXPECT_EQ(check_owned_by_current_user(path), 0u);
  EXPECT_EQ(create_owner_only_directory(path, windows::kOwnerDirectoryAccess), DWORD(ERROR_ALREADY_EXISTS));
  const bool kept = system_keeps_dacls(path);
  if (kept) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor),
              DWORD(ERROR_SUCCESS));
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Mask, windows::kOwnerDirectoryAccess);
    auto own = token_user_sid(GetCurrentProcess());
    auto* sid = reinterpret_cast<uint8_t*>(&allowed->SidStart);
    EXPECT_EQ(std::vector<uint8_t>(sid, sid + GetLengthSid(sid)), own.sid);
    LocalFree(descriptor);
  }
  RemoveDirectoryW(path.c_str());
  if (!kept) GTEST_SKIP() << "this system does not keep a directory's DACL as written; creation and owner checked";
}

TEST(PrivateDirectory, MissingPathHasNoOwner) {
  EXPECT_EQ(check_owned_by_current_user(temp_path(L"brume-ide-missing-")), DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace brume::core::windows_backend
