// Every Windows test program has a temporary folder of its own (made for it as it starts): this one's,
// and a second copy of it started as CTest starts a neighbour, side by side with it, report theirs.

#include "kernel/base/native_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kReportVariable[] = "VELMORA_TEST_TEMP_REPORT";

fs::path withoutTrailingSeparator(fs::path path) { return path.has_filename() ? path : path.parent_path(); }

fs::path thisProgram() {
  std::wstring buffer(32768, L'\0');
  buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
  return fs::path(buffer);
}

std::vector<std::string> linesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The folder TEMP names, the one GetTempPathW gives and TMP's: one line each.
std::string report() {
  return quill::util::EnvironmentVariable("TEMP").value_or("(none)") + "\n" +
         quill::util::Utf8OfPath(withoutTrailingSeparator(fs::temp_directory_path())) + "\n" +
         quill::util::EnvironmentVariable("TMP").value_or("(none)") + "\n";
}

// Run by the case below in a second copy of this program.
TEST(WindowsTestPrograms, ReportTheirTemporaryFolder) {
  const auto file = quill::util::EnvironmentVariable(kReportVariable);
  if (!file) GTEST_SKIP() << "run by EachHasATemporaryFolderOfItsOwnRemovedAtItsEnd in a second copy of this program";
  std::ofstream(quill::util::PathOfUtf8(*file), std::ios::binary) << report();
}

TEST(WindowsTestPrograms, EachHasATemporaryFolderOfItsOwnRemovedAtItsEnd) {
  const fs::path mine = withoutTrailingSeparator(fs::temp_directory_path());
  const fs::path root = mine.parent_path();
  EXPECT_EQ(mine, root / (L"vt-" + std::to_wstring(GetCurrentProcessId())));
  ASSERT_TRUE(fs::is_directory(mine));
  const std::string mineText = quill::util::Utf8OfPath(mine);
  EXPECT_EQ(report(), mineText + "\n" + mineText + "\n" + mineText + "\n");

  // The neighbour: this program again, with the environment CTest gives every test program.
  const fs::path reportFile = mine / L"report \u00f6\u0416.txt";
  std::wstring environment;
  for (const auto& entry : quill::util::EnvironmentEntries()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (_stricmp(name.c_str(), "TEMP") == 0 || _stricmp(name.c_str(), "TMP") == 0 || _stricmp(name.c_str(), "VELMORA_TEST_PROGRAM_TEMP") == 0) continue;
    environment += quill::util::WideOfUtf8(entry) + L'\0';
  }
  const std::wstring rootText = root.wstring();
  environment += L"TEMP=" + rootText + L'\0' + L"TMP=" + rootText + L'\0';
  environment += quill::util::WideOfUtf8(std::string(kReportVariable) + "=" + quill::util::Utf8OfPath(reportFile)) + L'\0';
  environment += L'\0';
  std::wstring commandLine = L"\"" + thisProgram().wstring() + L"\" --gtest_filter=WindowsTestPrograms.ReportTheirTemporaryFolder";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                             environment.data(), nullptr, &startup, &child))
      << GetLastError();
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 120000), WAIT_OBJECT_0);
  DWORD exitCode = 1;
  GetExitCodeProcess(child.hProcess, &exitCode);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  EXPECT_EQ(exitCode, 0u);

  const fs::path theirs = root / (L"vt-" + std::to_wstring(child.dwProcessId));
  const std::string theirsText = quill::util::Utf8OfPath(theirs);
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(linesOf(reportFile), (std::vector<std::string>{theirsText, theirsText, theirsText}));
  EXPECT_FALSE(fs::exists(theirs)) << "left at its end";
  EXPECT_TRUE(fs::is_directory(mine));
}

}  // namespace
