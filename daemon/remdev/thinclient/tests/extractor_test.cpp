#include "daemon/remdev/thinclient/extractor.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>

#include <iostream>

#include "daemon/remdev/thinclient/download_errors.h"
#include "daemon/toolagent/archive/archive.h"
#include "daemon/remdev/thinclient/tests/fixtures.h"
#include "kernel/runtime/runtime.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using rt::Task;
using thinclient_test::CapturedLog;
using thinclient_test::slurp;
using thinclient_test::spit;
using thinclient_test::TempDir;

// One member of a crafted archive.
struct Member {
  std::string name;
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
  std::string content;  // file content or link target
};

// Writes the members with libarchive: gzip-compressed tar or zip, by `zip`.
void craft(const fs::path& path, const std::vector<Member>& members, bool zip = false) {
  struct archive* writer = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(writer);
  } else {
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter_gzip(writer);
  }
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const auto& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (member.kind) {
      case Member::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0640);
        archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
        break;
      case Member::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case Member::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, member.content.c_str());
        break;
      case Member::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, member.content.c_str());
        break;
      case Member::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        archive_entry_set_perm(entry, 0644);
        break;
    }
    archive_write_header(writer, entry);
    if (member.kind == Member::File) archive_write_data(writer, member.content.data(), member.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
}

void extract(const fs::path& archive, const fs::path& target) {
  rt::RunBlocking([&]() -> Task<void> { co_await ExtractorUtilFuncs::decompressArchive(archive, target); });
}

TEST(ExtractorTest, TarGzArchivesUnpackThroughTar) {
  TempDir dir;
  spit(dir.path / "tree" / "bin" / "run.sh", "#!/bin/sh\n");
  fs::permissions(dir.path / "tree" / "bin" / "run.sh", fs::perms(0755));
  spit(dir.path / "tree" / "lib" / "release" / "app.jar", "jar");
  fs::create_directory_symlink("release", dir.path / "tree" / "lib" / "current");
  const fs::path archive = dir.path / "VelmoraClient-1.tar.gz-0123456789.tar.gz";
  ASSERT_EQ(std::system(("tar -czf '" + archive.string() + "' -C '" + (dir.path / "tree").string() + "' .").c_str()), 0);
  const fs::path target = dir.path / "cache" / "x.ide.d";
  extract(archive, target);
  EXPECT_EQ(slurp(target / "bin" / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(target / "bin" / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(fs::read_symlink(target / "lib" / "current"), "release");
  EXPECT_EQ(slurp(target / "lib" / "current" / "app.jar"), "jar");
}

// Archives with one member that would leave the target, or a special file.
std::vector<std::vector<Member>> refusedArchives() {
  return {
      {{"ok.txt", Member::File, "a"}, {"/tmp/abs-member", Member::File, "x"}},
      {{"../escaped", Member::File, "x"}},
      {{"a/../../escaped", Member::File, "x"}},
      {{"ok.txt", Member::File, "a"}, {"hard", Member::Hardlink, "../escaped"}},
      {{"hard", Member::Hardlink, "/etc/passwd"}},
      {{"lib/up", Member::Symlink, "../../escaped"}, {"lib/up/file", Member::File, "x"}},
      {{"abs", Member::Symlink, "/etc"}},
      {{"pipe", Member::Fifo, ""}},
  };
}

TEST(ExtractorTest, TarMembersThatWouldLeaveTheTargetAreRefusedBeforeTarRuns) {
  const auto cases = refusedArchives();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].back().name);
    TempDir dir;
    const fs::path archive = dir.path / "bad.tar.gz";
    craft(archive, cases[i]);
    const fs::path target = dir.path / "out" / "target";
    CapturedLog log;
    try {
      extract(archive, target);
      ADD_FAILURE() << "extracted";
    } catch (const ArchiveExtractionException& failure) {
      EXPECT_EQ(std::string(failure.what()), "Failed to extract archive " + archive.string());
      EXPECT_EQ(failure.archivePath, archive);
      EXPECT_TRUE(failure.cause());
    }
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(dir.path / "out" / "escaped"));
    EXPECT_FALSE(fs::exists(dir.path / "escaped"));
    EXPECT_THAT(log.errors(), ::testing::ElementsAre("Failed to extract archive " + archive.string() + " to " + target.string()));
  }
}

// The check made while an archive arrives in pieces reaches the verdict of the check of the file, also
// when it ends early with input still coming (which then must not hold the feeder up).
TEST(ExtractorTest, MembersCheckedAsTheArchiveArrivesGetTheFilesVerdict) {
  auto cases = refusedArchives();
  std::string large(3u << 20, 'x');
  for (auto& c : cases) c.push_back({"after/large.bin", Member::File, large});
  cases.push_back({{"lib/release/a", Member::File, "a"}, {"lib/current", Member::Symlink, "release"}, {"big", Member::File, large}});
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    TempDir dir;
    const fs::path archive = dir.path / "a.tar.gz";
    craft(archive, cases[i]);
    const fs::path target = dir.path / "target";
    std::string fromFile;
    try {
      ExtractorUtilFuncs::checkTarMembers(archive, target);
    } catch (const std::exception& failure) {
      fromFile = failure.what();
    }
    TarMemberStreamCheck streamed(archive, target);
    const std::string bytes = slurp(archive);
    const std::stop_source stop;
    for (size_t at = 0; at < bytes.size(); at += 4096) streamed.feed(std::string_view(bytes).substr(at, 4096), stop.get_token());
    const std::exception_ptr verdict = streamed.verdict();
    EXPECT_EQ(verdict ? quill::util::MessageOf(verdict) : std::string(), fromFile);
    EXPECT_EQ(fromFile.empty(), i + 1 == cases.size());
    // The verdict stands in for the check: a refusal leaves no target, a pass unpacks.
    CapturedLog log;
    bool refused = false;
    try {
      rt::RunBlocking([&]() -> Task<void> { co_await ExtractorUtilFuncs::decompressArchive(archive, target, verdict); });
    } catch (const ArchiveExtractionException&) {
      refused = true;
    }
    EXPECT_EQ(refused, !fromFile.empty());
    EXPECT_EQ(fs::exists(target / "big"), fromFile.empty());
    EXPECT_EQ(fs::exists(target), fromFile.empty());
  }
}

TEST(ExtractorTest, AnInnerLinkThatStaysInsideIsKept) {
  TempDir dir;
  const fs::path archive = dir.path / "ok.tar.gz";
  craft(archive, {{"lib/release/a", Member::File, "a"}, {"lib/current", Member::Symlink, "release"},
                  {"bin/up", Member::Symlink, "../lib/release/a"}});
  extract(archive, dir.path / "t");
  EXPECT_EQ(slurp(dir.path / "t" / "bin" / "up"), "a");
}

// Links that each stay inside by their names pass the member check; tar itself must then keep the
// members that go through them inside (it makes such links only once everything else is written).
TEST(ExtractorTest, TarMembersThroughLinksUnpackedBeforeThemStayInside) {
  for (const std::vector<Member>& members :
       {std::vector<Member>{{"a/b", Member::Symlink, ".."}, {"a/b/c", Member::Symlink, ".."}, {"a/b/c/x", Member::File, "x"}},
        std::vector<Member>{{"s", Member::Symlink, "."}, {"d", Member::Symlink, "s/.."}, {"d/x", Member::File, "x"}}}) {
    SCOPED_TRACE(members.front().name);
    TempDir dir;
    const fs::path archive = dir.path / "chained.tar.gz";
    craft(archive, members);
    const fs::path target = dir.path / "out" / "target";
    ExtractorUtilFuncs::checkTarMembers(archive, target);
    CapturedLog log;
    EXPECT_THROW(extract(archive, target), ArchiveExtractionException);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(dir.path / "out" / "x"));
    EXPECT_FALSE(fs::exists(dir.path / "x"));
  }
}

TEST(ExtractorTest, TarFailuresNameTheExitCodeAndLeaveNoTarget) {
  TempDir dir;
  const fs::path archive = dir.path / "garbage.tar.gz";
  spit(archive, "this is no gzip data");
  const fs::path target = dir.path / "t";
  try {
    extract(archive, target);
    ADD_FAILURE();
  } catch (const ArchiveExtractionException& failure) {
    // libarchive refuses it first; tar itself is covered below.
    EXPECT_TRUE(failure.cause());
  }
  EXPECT_FALSE(fs::exists(target));

  // Members that pass the check but that tar cannot write: a file where a directory must go.
  const fs::path conflicting = dir.path / "conflict.tar.gz";
  craft(conflicting, {{"a", Member::File, "a"}, {"a/b", Member::File, "b"}});
  CapturedLog log;
  try {
    extract(conflicting, target);
    ADD_FAILURE();
  } catch (const ArchiveExtractionException& failure) {
    EXPECT_THAT(quill::util::MessageOf(failure.cause()), ::testing::HasSubstr("Exit code 2), output:\n"));
  }
  EXPECT_FALSE(fs::exists(target));
  ASSERT_EQ(log.records->records.size(), 1u);
  EXPECT_EQ(log.records->records[0].message, "Failed to extract archive " + conflicting.string() + " to " + target.string());
  EXPECT_TRUE(log.records->records[0].cause);

  fs::create_directories(target);
  try {
    rt::RunBlocking([&]() -> Task<void> { co_await app::archive::TarFuncs::untar(archive, target); });
    ADD_FAILURE();
  } catch (const quill::util::IOException& failure) {
    EXPECT_THAT(failure.what(), ::testing::StartsWith("Failed to extract tar '" + archive.string() + "' to '" +
                                                      target.string() + "'. Exit code 2), output:\n"));
    EXPECT_THAT(failure.what(), ::testing::HasSubstr("gzip"));
  }
}

// Root may delete anything a mode forbids, so the child run of this test may delete nothing at all.
TEST(ExtractorTest, ATargetThatCannotBeDeletedIsAttachedToTheExtractionFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const thinclient_test::SharedTestDirectory shared;
  auto child = [&] {
    if (!thinclient_test::denyRemovals()) std::_Exit(2);
    const fs::path archive = shared.path / "conflict.tar.gz";
    craft(archive, {{"a", Member::File, "a"}, {"a/b", Member::File, "b"}});
    const fs::path target = shared.path / "t";
    std::vector<std::string> suppressed;
    bool failed = false;
    try {
      extract(archive, target);
    } catch (const ArchiveExtractionException& failure) {
      failed = failure.archivePath == archive;
      for (const auto& deletion : failure.suppressed()) suppressed.push_back(quill::util::MessageOf(deletion));
    }
    for (const auto& message : suppressed) std::cerr << "suppressed: " << message << "\n";
    const bool named = suppressed.size() == 1 && suppressed[0].starts_with("Cannot delete " + target.string());
    std::_Exit(failed && named && fs::exists(target / "a") ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(ExtractorTest, ExtensionsAndExistingTargets) {
  TempDir dir;
  const fs::path zip = dir.path / "x.ZIP";
  craft(zip, {{"d/", Member::Dir, ""}, {"d/f.txt", Member::File, "zip content"}, {"link", Member::Symlink, "d/f.txt"}}, true);
  extract(zip, dir.path / "fromzip");
  EXPECT_EQ(slurp(dir.path / "fromzip" / "d" / "f.txt"), "zip content");
  EXPECT_TRUE(fs::is_symlink(dir.path / "fromzip" / "link"));
  EXPECT_EQ(fs::status(dir.path / "fromzip" / "d" / "f.txt").permissions(), fs::perms(0640));

  struct Case {
    const char* name;
    const char* message;
  };
  for (const Case c : {Case{"x.tar", "Unsupported archive extension: tar"}, Case{"noext", "Unsupported archive extension: "},
                       Case{"x.TaR", "Unsupported archive extension: TaR"}}) {
    SCOPED_TRACE(c.name);
    try {
      extract(dir.path / c.name, dir.path / "never");
      ADD_FAILURE();
    } catch (const UnsupportedArchiveFormatException& failure) {
      EXPECT_EQ(std::string(failure.what()), c.message);
      EXPECT_EQ(failure.archivePath, dir.path / c.name);
    }
    EXPECT_FALSE(fs::exists(dir.path / "never"));
  }
  fs::create_directories(dir.path / "existing");
  try {
    extract(zip, dir.path / "existing");
    ADD_FAILURE();
  } catch (const quill::util::IllegalStateException& failure) {
    EXPECT_EQ(std::string(failure.what()), (dir.path / "existing").string() + " already exists, refusing to extract to it");
  }
  EXPECT_TRUE(fs::is_directory(dir.path / "existing"));
}

TEST(ExtractorTest, ZipEntriesOutsideTheTargetRemoveWhatWasUnpacked) {
  for (const std::vector<Member>& members :
       {std::vector<Member>{{"first.txt", Member::File, "1"}, {"../x", Member::File, "x"}},
        std::vector<Member>{{"first.txt", Member::File, "1"}, {"a/../../x", Member::File, "x"}},
        std::vector<Member>{{"first.txt", Member::File, "1"}, {"lib/l", Member::Symlink, "/etc"}},
        std::vector<Member>{{"lib/l", Member::Symlink, "../../x"}},
        // Links that stay inside by their names but, through links unpacked before them, lead out.
        std::vector<Member>{{"a/b", Member::Symlink, ".."}, {"a/b/c", Member::Symlink, ".."}, {"a/b/c/x", Member::File, "x"}},
        std::vector<Member>{{"s", Member::Symlink, "."}, {"d", Member::Symlink, "s/.."}, {"d/x", Member::File, "x"}}}) {
    TempDir dir;
    const fs::path zip = dir.path / "bad.zip";
    craft(zip, members, true);
    EXPECT_THROW(extract(zip, dir.path / "t"), ArchiveExtractionException);
    EXPECT_FALSE(fs::exists(dir.path / "t"));
    EXPECT_FALSE(fs::exists(dir.path / "x"));
  }
  TempDir dir;  // a/../b lands as b directly inside
  craft(dir.path / "ok.zip", {{"a/../b", Member::File, "b"}}, true);
  extract(dir.path / "ok.zip", dir.path / "t");
  EXPECT_EQ(slurp(dir.path / "t" / "b"), "b");
}

TEST(ExtractorTest, CancellingDuringZipUnpackingIsAnExtractionFailure) {
  TempDir dir;
  const fs::path zip = dir.path / "x.zip";
  craft(zip, {{"a.txt", Member::File, "a"}, {"b.txt", Member::File, "b"}}, true);
  std::exception_ptr failure;
  rt::RunBlocking([&](rt::Scope scope) -> Task<void> {
    auto body = [&]() -> Task<void> {
      const rt::Context context = co_await rt::CurrentContext();
      context.job()->Cancel();  // the unpacking then sees its stop at the first entry
      try {
        co_await ExtractorUtilFuncs::decompressArchive(zip, dir.path / "t");
      } catch (...) {
        failure = std::current_exception();
      }
    };
    co_await rt::Join(scope.Launch(body));
  });
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), ArchiveExtractionException);
  EXPECT_TRUE(quill::util::FindCause<rt::CancellationException>(failure));
  EXPECT_FALSE(fs::exists(dir.path / "t"));
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils
