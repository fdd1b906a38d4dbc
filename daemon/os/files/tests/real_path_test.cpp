// Real paths of directories reached by other spellings: "." and "..", another letter case where the
// file system ignores it, a link or junction, and names outside ASCII; and when two real paths are one.
#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/os/files/real_path.h"
#include "daemon/os/files/tests/directory_links.h"
#include "kernel/base/native_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using app::daemon::os::files::realPath;
using app::daemon::os::files::sameRealPath;
using app::daemon::testing::TempDir;
using quill::util::PathOfUtf8;
using quill::util::Utf8OfPath;

class RealPath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp.path() / PathOfUtf8("Jörg Жук 李") / "bin");
    std::ofstream(temp.path() / PathOfUtf8("Jörg Жук 李") / "bin" / "run.txt") << "x";
    real = realPath(temp.path()) / PathOfUtf8("Jörg Жук 李");
  }
  TempDir temp;
  fs::path real;
};

TEST_F(RealPath, OtherSpellingsOfOneDirectoryGiveItsStoredName) {
  std::vector<fs::path> spellings = {real, real / "bin" / "..", real / "." / "bin" / ".." / "."};
#ifdef _WIN32
  // The letters of both scripts in the other case: the file system finds them, the result spells them as stored.
  spellings.push_back(realPath(temp.path()) / PathOfUtf8("JÖRG жУК 李"));
#endif
  for (const auto& spelling : spellings) EXPECT_EQ(Utf8OfPath(realPath(spelling)), Utf8OfPath(real)) << Utf8OfPath(spelling);
  EXPECT_TRUE(realPath(temp.path()).is_absolute());
  EXPECT_EQ(Utf8OfPath(realPath(real / "bin" / "run.txt")), Utf8OfPath(real / "bin" / "run.txt"));
}

TEST_F(RealPath, ALinkOrJunctionLeadsToItsTarget) {
  const fs::path link = temp.path() / PathOfUtf8("über link");
  if (const auto why = app::daemon::os::files::testing::MakeDirectoryLink(real, link)) GTEST_SKIP() << *why;
  EXPECT_EQ(Utf8OfPath(realPath(link)), Utf8OfPath(real));
  EXPECT_EQ(Utf8OfPath(realPath(link / "bin" / "run.txt")), Utf8OfPath(real / "bin" / "run.txt"));
}

TEST_F(RealPath, NothingThereIsAFailure) {
  std::vector<fs::path> missing = {temp.path() / "missing", real / "missing" / "bin"};
#ifndef _WIN32
  missing.push_back(real / "missing" / "..");  // Windows takes ".." away before it looks
#endif
  for (const auto& path : missing) EXPECT_THROW(realPath(path), fs::filesystem_error) << Utf8OfPath(path);
}

TEST(SameRealPath, LetterCaseCountsWhereTheFileSystemsCountIt) {
  const bool windows =
#ifdef _WIN32
      true;
#else
      false;
#endif
  struct Case {
    const char* a;
    const char* b;
    bool same;  // on Windows; elsewhere only identical text is the same
  };
  const Case cases[] = {
      {"C:\\Tools\\IDE", "C:\\Tools\\IDE", true},
      {"C:\\Tools\\IDE", "c:\\tools\\ide", true},
      {"C:\\users\\Jörg Жук 李", "C:\\USERS\\JÖRG ЖУК 李", true},
      {"C:\\Tools\\IDE", "C:\\Tools\\IDE2", false},
      {"C:\\Tools\\IDE", "C:\\Tools\\IDF", false},
      {"C:\\users\\Jörg", "C:\\users\\Jorg", false},
  };
  for (const auto& c : cases) {
    const bool identical = std::string(c.a) == c.b;
    EXPECT_EQ(sameRealPath(c.a, c.b), windows ? c.same : identical) << c.a << " / " << c.b;
  }
}

}  // namespace
