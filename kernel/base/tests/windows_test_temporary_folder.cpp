// Linked into every Windows test program (velmora_add_windows_tests). The test programs share one Wine
// prefix, and so one TEMP, and run side by side: each gets a temporary folder of its own as it
// starts, "vt-<process id>" in the TEMP it was started with, which TEMP and TMP then name (short, as
// the tests of socket paths measure what lies below it). A
// program that a test program starts inherits that folder and keeps it. The folder goes when the
// tests end, before the environments' tear-down (which may end the process at once), or else at exit.

#include "kernel/base/native_text.h"

#include <gtest/gtest.h>

#include <process.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Names the folder a test program made, so that the programs it starts know it for theirs.
constexpr char kProgramFolderVariable[] = "VELMORA_TEST_PROGRAM_TEMP";

class ProgramTemporaryFolder {
 public:
  ProgramTemporaryFolder() {
    const auto temp = quill::util::EnvironmentVariable("TEMP");
    if (temp && quill::util::EnvironmentVariable(kProgramFolderVariable) == temp) return;
    const fs::path root = temp ? quill::util::PathOfUtf8(*temp) : fs::temp_directory_path();
    folder_ = root / quill::util::PathOfUtf8("vt-" + std::to_string(_getpid()));
    std::error_code code;
    removeTree(folder_.wstring());  // an earlier program's of this process id
    fs::create_directories(folder_, code);
    if (code) {
      std::fprintf(stderr, "Cannot make the test program's temporary folder %s: %s\n", quill::util::Utf8OfPath(folder_).c_str(),
                   code.message().c_str());
      std::exit(1);
    }
    const std::string text = quill::util::Utf8OfPath(folder_);
    for (const char* name : {"TEMP", "TMP", kProgramFolderVariable}) quill::util::SetEnvironmentValue(name, text);
    ::testing::UnitTest::GetInstance()->listeners().Append(new Lifetime(*this));
  }
  ~ProgramTemporaryFolder() { remove(); }
  ProgramTemporaryFolder(const ProgramTemporaryFolder&) = delete;
  ProgramTemporaryFolder& operator=(const ProgramTemporaryFolder&) = delete;

 private:
  class Lifetime : public ::testing::EmptyTestEventListener {
   public:
    explicit Lifetime(ProgramTemporaryFolder& folder) : folder_(folder) {}
    // Again for each repetition of the tests.
    void OnEnvironmentsSetUpStart(const ::testing::UnitTest&) override {
      std::error_code ignored;
      fs::create_directories(folder_.folder_, ignored);
    }
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest&) override { folder_.remove(); }

   private:
    ProgramTemporaryFolder& folder_;
  };

  void remove() {
    if (!folder_.empty()) removeTree(folder_.wstring());
  }

  // One pass over the tree, each entry made writable and removed; what cannot go (a folder a child
  // still has open) stays and the walk goes on. The library's remove_all was seen to loop for ever
  // under Wine on such a folder.
  static void removeTree(const std::wstring& folder) {
    WIN32_FIND_DATAW entry;
    const HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        const bool linked = entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !linked) {
          removeTree(path);
        } else if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveDirectoryW(path.c_str());
        } else {
          SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(path.c_str());
        }
      } while (FindNextFileW(find, &entry));
      FindClose(find);
    }
    SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(folder.c_str());
  }

  fs::path folder_;
};

// Before the other units' static objects, some of which may read TEMP.
__attribute__((init_priority(101))) ProgramTemporaryFolder programTemporaryFolder;

}  // namespace
