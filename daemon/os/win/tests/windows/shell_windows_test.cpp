// Shell32's open through its real call: a batch file under a name outside the system's code page runs
// and leaves its mark, and a file that does not exist is refused with the system's code.

#include "daemon/os/win/win_desktop.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "kernel/base/native_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace app::daemon::os::win {
namespace {

namespace fs = std::filesystem;

// Waits for `file` to appear, checking again at each change in its folder and at least every 50 ms,
// at most `checks` times; the shell returns before what it opened has run.
bool appears(const fs::path& file, int checks) {
  HANDLE change = FindFirstChangeNotificationW(file.parent_path().c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME);
  bool seen = fs::exists(file);
  for (int check = 0; !seen && check < checks; ++check) {
    if (change != INVALID_HANDLE_VALUE && WaitForSingleObject(change, 50) == WAIT_OBJECT_0) {
      FindNextChangeNotification(change);
    } else {
      Sleep(50);
    }
    seen = fs::exists(file);
  }
  if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
  return seen;
}

TEST(WindowsShell, ABatchFileWithAWideNameIsOpened) {
  app::daemon::testing::TempDir temp("velmora-shell-");
  const fs::path script = temp.path() / fs::path(u8"open-\u00e9\u4e2d.cmd");
  const fs::path mark = temp.path() / "opened.txt";
  // The command interpreter reads a batch file in the console's code page, which cannot spell a profile
  // folder such as "Jörg Жук": the mark is named from the script's own folder (%~dp0) instead.
  std::ofstream(script) << "@echo opened> \"%~dp0opened.txt\"\r\n";
  ASSERT_TRUE(fs::exists(script));
  int32_t error = 0;
  const std::string utf8 = quill::util::Utf8OfPath(script);
  if (!nativeShellApi()->shellExecuteOpen(utf8, error)) {
    if (error == ERROR_NO_ASSOCIATION) GTEST_SKIP() << "this system opens no batch files";
    FAIL() << "refused with " << error;
  }
  EXPECT_TRUE(appears(mark, 1200)) << "the opened file never ran";
}

TEST(WindowsShell, AMissingFileIsRefusedWithItsCode) {
  app::daemon::testing::TempDir temp("velmora-shell-");
  int32_t error = 0;
  EXPECT_FALSE(nativeShellApi()->shellExecuteOpen(quill::util::Utf8OfPath(temp.path() / "absent.cmd"), error));
  if (error == ERROR_INVALID_WINDOW_HANDLE) {
    GTEST_SKIP() << "this system reports the code of the error box it could not show (1400), not the missing file's";
  }
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace app::daemon::os::win
