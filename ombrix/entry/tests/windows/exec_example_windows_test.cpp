// `exec-example` of the Windows deliverable, started as a user starts it: its `sh` is found along a
// PATH folder named with letters inside and outside the ANSI code page, and gets a pipe for each of
// its three standard streams.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "kernel/base/native_text.h"
#include "kernel/base/tests/windows_program_runs.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using quill::testing::OwnDirectory;
using quill::testing::ProgramRun;
using quill::testing::RunProgram;

// PATH with one folder in front, put back afterwards.
class PathInFront {
 public:
  explicit PathInFront(const fs::path& folder) : saved_(quill::util::EnvironmentVariable("PATH")) {
    quill::util::SetEnvironmentValue("PATH", quill::util::Utf8OfPath(folder) + ";" + saved_.value_or(""));
  }
  ~PathInFront() { quill::util::SetEnvironmentValue("PATH", saved_); }

 private:
  std::optional<std::string> saved_;
};

TEST(ExecExampleWindows, ShIsFoundAlongAPathOfAnyLettersAndGetsAPipeForEachStream) {
  const fs::path folder =
      fs::temp_directory_path() / (L"ombrix-exec J\u00f6rg \u0416\u0443\u043a \u674e-" + std::to_wstring(GetCurrentProcessId()));
  fs::create_directories(folder);
  fs::copy_file(OwnDirectory() / L"ombrix_stream_kinds_probe.exe", folder / L"sh.exe", fs::copy_options::overwrite_existing);
  ProgramRun run;
  {
    PathInFront path(folder);
    run = RunProgram((OwnDirectory() / quill::util::PathOfUtf8(OMBRIX_PROGRAM_FROM_TESTS)).lexically_normal(), L"exec-example");
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Data: stdin=pipe stdout=pipe stderr=pipe args=[-c][ls -lh]\n, exit code 0\n")) << run.err;
}

}  // namespace
