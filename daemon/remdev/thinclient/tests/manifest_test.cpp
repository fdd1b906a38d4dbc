/*
 * Builds real directory trees in temporary directories and checks two things on them: the manifest
 * text the generator makes, and the answer isUpToDate gives when that text is compared with the
 * tree later. makeTree supplies the shared tree with fixed sizes, modes and times, so its manifest
 * can be compared literally with kGoldenBody. Installed wraps the same tree together with a
 * manifest already written into it, and the up-to-date tests then alter one thing before calling
 * check. CapturedLog is created after that preparation, so the log assertions see what the checked
 * call wrote.
 */
#include "daemon/remdev/thinclient/manifest.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include "daemon/remdev/thinclient/download_errors.h"
#include "daemon/remdev/thinclient/tests/fixtures.h"
#include "daemon/remdev/thinclient/up_to_date.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::manifest {
namespace {

namespace fs = std::filesystem;
using app::logger::Level;
using thinclient_test::CapturedLog;
using thinclient_test::slurp;
using thinclient_test::spit;
using thinclient_test::TempDir;
using utils::FileManifestUtilFuncs;

// UTIME_OMIT leaves the access time alone, and AT_SYMLINK_NOFOLLOW stamps a link itself: without
// it the dangling link could not be stamped at all. A failed ASSERT here returns from this helper,
// not from the calling test.
void setTime(const fs::path& path, int64_t seconds, long nanos = 0) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The time is set last because writing the content would move it again. The mode also follows the
// write, so a read-only mode such as 0444 does not get in the way.
void file(const fs::path& path, const std::string& content, int mode, int64_t seconds, long nanos = 0) {
  spit(path, content);
  fs::permissions(path, fs::perms(mode));
  setTime(path, seconds, nanos);
}

void link(const fs::path& path, const std::string& target, int64_t seconds) {
  fs::create_symlink(target, path);
  setTime(path, seconds);
}

// A tree with spaces, names beyond the basic plane, links of every kind, an empty directory, nested
// manifests and a time before 1970.
void makeTree(const fs::path& root) {
  // The root and "a" are not created beforehand, so the tree relies on spit to make missing parent
  // directories.
  file(root / "a b", "12345", 0644, 90);
  file(root / "a" / "b", "x", 0755, 1700000000, 500000000);
  file(root / "\xC3\xA9.txt", "e", 0600, 100);
  file(root / "\xF0\x9F\x98\x80.txt", "smile", 0644, 100);
  file(root / "\xEF\xBC\xA1.txt", "A", 0644, 100);
  // Two seconds before 1970 plus half a second is -1.5 s. The golden line expects -1, so the
  // fraction is cut towards zero and not rounded down to -2.
  file(root / "old", "", 0444, -2, 500000000);
  link(root / "link", "a b", 200);
  link(root / "dangling", "nowhere", 200);
  link(root / "dirlink", "a", 200);
  // Neither "empty" nor "sub", which holds just a nested manifest, has a line in kGoldenBody.
  fs::create_directories(root / "empty");
  spit(root / "sub" / ".manifest.txt", "ignored");
  spit(root / ".manifest.txt", "ignored");
}

// Sorted by UTF-16 code units: the space before "/", U+1F600 (a surrogate pair) before U+FF21.
const char* const kGoldenBody =
    "a b F 100644 5 90\n"
    "a/b F 100755 1 1700000000\n"
    "dangling L 7 200\n"
    "dirlink L 1 200\n"
    "link L 3 200\n"
    "old F 100444 0 -1\n"
    "\xC3\xA9.txt F 100600 1 100\n"
    "\xF0\x9F\x98\x80.txt F 100644 5 100\n"
    "\xEF\xBC\xA1.txt F 100644 1 100";

// The text starts with 64 hex digits and a line feed, 65 characters in total, and the body follows
// without a final line feed. The body is asserted first, so a wrong entry shows up as readable
// text and not merely as a different digest.
TEST(ManifestTest, TheManifestOfARealTree) {
  TempDir dir;
  makeTree(dir.path);
  const ManifestGenerator generator(ManifestGeneratorConfiguration{true}, app::os::Os::Linux);
  const std::string manifest = generator.generateManifest(dir.path);
  ASSERT_EQ(manifest.substr(65), kGoldenBody);
  EXPECT_EQ(manifest.substr(0, 65), "9213f72681e65721fc82f08df19dcdb13c954e1e1ad220abcfd63adf3d2feb24\n");
  EXPECT_EQ(generator.generateManifest(dir.path), manifest);

  // Without times the last column reads N/A, for links as well as files. The Windows variant
  // writes 0 for the mode but keeps the time. The leading line feed in the patterns pins the match
  // to the start of a line.
  const std::string noTimes = ManifestGenerator({false}, app::os::Os::Linux).generateManifest(dir.path);
  EXPECT_THAT(noTimes, ::testing::HasSubstr("\na b F 100644 5 N/A\n"));
  EXPECT_THAT(noTimes, ::testing::HasSubstr("\ndangling L 7 N/A\n"));
  const std::string windows = ManifestGenerator({true}, app::os::Os::Windows).generateManifest(dir.path);
  EXPECT_THAT(windows, ::testing::HasSubstr("\na/b F 0 1 1700000000\n"));
  EXPECT_NE(noTimes.substr(0, 64), manifest.substr(0, 64));
}

TEST(ManifestTest, EmptyTreesAndWhatIsNoDirectory) {
  TempDir dir;
  // A nested manifest is not an entry, so this tree counts as empty and yields the 65-character
  // header alone.
  spit(dir.path / "only" / "deep" / ".manifest.txt", "x");
  const ManifestGenerator generator({true});
  const std::string empty = generator.generateManifest(dir.path);
  EXPECT_EQ(empty.size(), 65u);
  EXPECT_EQ(empty.back(), '\n');
  spit(dir.path / "plain", "x");
  CapturedLog log;
  // A root that is no directory is refused with a plain argument error, without the wrapping and
  // the error log entry that a failure inside the tree gets.
  try {
    generator.generateManifest(dir.path / "plain");
    ADD_FAILURE();
  } catch (const quill::util::IllegalArgumentException& failure) {
    EXPECT_EQ(std::string(failure.what()), (dir.path / "plain").string() + " is not a directory");
  }
  EXPECT_TRUE(log.errors().empty());
}

TEST(ManifestTest, ASpecialFileFailsGeneration) {
  TempDir dir;
  spit(dir.path / "a", "a");
  // A FIFO is neither file, directory nor link. Generation gives up on the whole tree: the outer
  // exception names the root, its cause names the entry, and one error is logged.
  ASSERT_EQ(::mkfifo((dir.path / "pipe").c_str(), 0600), 0);
  CapturedLog log;
  try {
    ManifestGenerator({true}).generateManifest(dir.path);
    ADD_FAILURE();
  } catch (const ManifestGenerationException& failure) {
    EXPECT_EQ(std::string(failure.what()), "Failed to generate manifest for " + dir.path.string());
    EXPECT_EQ(failure.path, dir.path);
    EXPECT_EQ(quill::util::MessageOf(failure.cause()), "Unknown file for " + (dir.path / "pipe").string());
  }
  EXPECT_THAT(log.errors(), ::testing::ElementsAre("Failed to generate manifest for " + dir.path.string()));
}

// The members depend on their order: root is derived from dir. The same generator writes the
// manifest and checks it, because one with other settings would produce different text for an
// unchanged tree.
struct Installed {
  TempDir dir;
  fs::path root = dir.path / "x.ide.d";
  ManifestGenerator generator{ManifestGeneratorConfiguration{true}};
  Installed() {
    makeTree(root);
    generator.generateAndWriteManifestToDisk(root);
  }
  bool check() { return FileManifestUtilFuncs::isUpToDate(root, generator); }
};

TEST(UpToDateTest, OnlyTheUnchangedTreeIsUpToDate) {
  struct Case {
    const char* what;
    std::function<void(Installed&)> change;
    bool upToDate;
  };
  // Empty directories leave no line in the manifest, so adding or removing them changes nothing.
  // The appended line feed alters no entry, yet it fails because the two texts are compared whole.
  const Case cases[] = {
      {"unchanged", [](Installed&) {}, true},
      {"an empty directory added", [](Installed& i) { fs::create_directories(i.root / "new" / "dir"); }, true},
      {"an empty directory removed", [](Installed& i) { fs::remove(i.root / "empty"); }, true},
      {"a time changed", [](Installed& i) { setTime(i.root / "a" / "b", 1700000001); }, false},
      {"an empty file added", [](Installed& i) { spit(i.root / "a" / "new", ""); }, false},
      {"a mode changed", [](Installed& i) { fs::permissions(i.root / "a b", fs::perms(0600)); }, false},
      {"a line feed appended", [](Installed& i) { std::ofstream(i.root / ".manifest.txt", std::ios::app) << "\n"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh installation per case keeps one change from leaking into the next.
    Installed installed;
    c.change(installed);
    CapturedLog log;
    EXPECT_EQ(installed.check(), c.upToDate);
    EXPECT_TRUE(log.at(Level::WARN).empty());
    const std::string root = installed.root.string();
    const std::string manifest = (installed.root / ".manifest.txt").string();
    if (c.upToDate) {
      EXPECT_THAT(log.at(Level::INFO),
                  ::testing::ElementsAre("isUpToDate true for '" + root + "': manifest file " + manifest + " contains actual information"));
      continue;
    }
    EXPECT_THAT(log.at(Level::INFO),
                ::testing::ElementsAre("isUpToDate false for '" + root + "': manifest file " + manifest + " differs from on disk content"));
    const auto debug = log.at(Level::DEBUG);
    // The three messages are both full texts, then the lines found just on disk, then those found
    // just in the manifest. They appear even for the appended line feed, where both line sets are
    // equal and the counts are 0.
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_THAT(debug[0], ::testing::StartsWith("on disk content:\n"));
    EXPECT_THAT(debug[1], ::testing::HasSubstr(" elements are present only on disk and not found in the manifest: "));
  }
}

// A missing manifest is an ordinary answer logged at INFO, while an unreadable one or a failed
// generation adds a warning. A directory in the manifest's place exists, so it passes the
// existence test and fails on reading.
TEST(UpToDateTest, WhatCannotBeReadOrGeneratedIsNotUpToDate) {
  Installed missing;
  fs::remove_all(missing.root);
  CapturedLog log;
  EXPECT_FALSE(missing.check());
  EXPECT_THAT(log.at(Level::INFO), ::testing::ElementsAre("isUpToDate false for '" + missing.root.string() + "': manifest file " +
                                                          (missing.root / ".manifest.txt").string() + " does not exist"));
  EXPECT_TRUE(log.at(Level::WARN).empty());

  Installed directory;
  fs::remove(directory.root / ".manifest.txt");
  fs::create_directory(directory.root / ".manifest.txt");
  CapturedLog log2;
  EXPECT_FALSE(directory.check());
  ASSERT_EQ(log2.at(Level::WARN).size(), 1u);
  EXPECT_THAT(log2.at(Level::WARN)[0], ::testing::StartsWith("Cannot read manifest file " +
                                                              (directory.root / ".manifest.txt").string() + " for '"));

  Installed piped;
  // The pipe is added after the manifest was written, so the stored text is readable and it is the
  // regeneration that fails. The generator logs its own error and isUpToDate adds the warning.
  ASSERT_EQ(::mkfifo((piped.root / "pipe").c_str(), 0600), 0);
  CapturedLog log3;
  EXPECT_FALSE(piped.check());
  EXPECT_THAT(log3.errors(), ::testing::ElementsAre("Failed to generate manifest for " + piped.root.string()));
  EXPECT_THAT(log3.at(Level::WARN), ::testing::ElementsAre("Cannot generate manifest for '" + piped.root.string() +
                                                           "': Failed to generate manifest for " + piped.root.string()));
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::manifest
