// Extract of the `ombrix` program over loopback TCP with a gRPC C++ client: archives made by tar
// (plain, gzip, bzip2, xz) and Python's zipfile, hostile entries that would write outside the
// target, an unsupported format and a missing archive.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "file_calls.h"

namespace {

using namespace testing_support;

class Extraction : public ::testing::Test {
 protected:
  ombrix_grpc::ExtractResponse Extract(const std::string& archive, const std::string& target) {
    ombrix_grpc::ExtractRequest request;
    request.mutable_archive()->set_path(archive);
    request.mutable_target()->set_path(target);
    return Call(&OmbrixGrpc::Stub::Extract, *stub_, request);
  }
  void Run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  // A Python script with the temporary directory as its working directory.
  void Python(const std::string& script) { Run("cd '" + dir_.path() + "' && python3 -c '" + script + "'"); }

  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<OmbrixGrpc::Stub> stub_ = StubTo(agent_.port());
  TempDir dir_;
};

TEST_F(Extraction, ArchivesOfEveryFormat) {
  std::string source = dir_ / "src";
  ::mkdir(source.c_str(), 0755);
  ::mkdir((source + "/sub").c_str(), 0755);
  WriteFile(source + "/sub/file", "content");
  WriteFile(source + "/run.sh", "#!/bin/sh\n");
  ::chmod((source + "/run.sh").c_str(), 0755);
  ::symlink("sub/file", (source + "/link").c_str());
  struct Case {
    std::string name, make;
  } cases[] = {
      {"a.tar", "tar -cf"},       {"a.tar.gz", "tar -czf"},  {"a.tgz", "tar -czf"},  {"a.tar.bz2", "tar -cjf"},
      {"a.tbz2", "tar -cjf"},     {"a.tar.xz", "tar -cJf"},  {"a.txz", "tar -cJf"},
  };
  for (const auto& c : cases) {
    Run(c.make + " '" + (dir_ / c.name) + "' -C '" + source + "' .");
    std::string target = dir_ / ("out-" + c.name + "/deeper");  // made with its parents
    EXPECT_TRUE(Extract(dir_ / c.name, target).has_successful()) << c.name;
    EXPECT_EQ(ReadWhole(target + "/sub/file"), "content") << c.name;
    struct stat info {};
    ::stat((target + "/run.sh").c_str(), &info);
    EXPECT_EQ(info.st_mode & 0111, 0111u) << c.name;
    char link[64] = {};
    EXPECT_GT(::readlink((target + "/link").c_str(), link, sizeof link), 0) << c.name;
    EXPECT_STREQ(link, "sub/file");
  }
  Python("import zipfile\nwith zipfile.ZipFile(\"a.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
         "  z.writestr(\"dir/one.txt\", \"one\" * 1000)\n  z.writestr(\"two.txt\", \"two\")\n");
  EXPECT_TRUE(Extract(dir_ / "a.zip", dir_ / "out-zip").has_successful());
  EXPECT_EQ(ReadWhole(dir_ / "out-zip/dir/one.txt").size(), 3000u);
  EXPECT_EQ(ReadWhole(dir_ / "out-zip/two.txt"), "two");
}

TEST_F(Extraction, NothingIsWrittenOutsideTheTarget) {
  ::mkdir((dir_ / "outside").c_str(), 0755);
  // Names that leave the target: "..", absolute, and a path through a link made by the archive.
  Python("import tarfile, io\n"
         "def add(t, name, data=b\"x\"):\n"
         "  info = tarfile.TarInfo(name); info.size = len(data); t.addfile(info, io.BytesIO(data))\n"
         "with tarfile.open(\"dotdot.tar\", \"w\") as t: add(t, \"fine\"); add(t, \"../outside/escaped\")\n"
         "with tarfile.open(\"absolute.tar\", \"w\") as t: add(t, \"" + (dir_ / "outside/absolute") + "\")\n"
         "with tarfile.open(\"through-link.tar.gz\", \"w:gz\") as t:\n"
         "  link = tarfile.TarInfo(\"link\"); link.type = tarfile.SYMTYPE; link.linkname = \"" + (dir_ / "outside") + "\"\n"
         "  t.addfile(link); add(t, \"link/through\")\n"
         "with tarfile.open(\"hardlink.tar\", \"w\") as t:\n"
         "  hard = tarfile.TarInfo(\"hard\"); hard.type = tarfile.LNKTYPE; hard.linkname = \"../outside/kept\"\n"
         "  t.addfile(hard)\n");
  Python("import zipfile\nwith zipfile.ZipFile(\"evil.zip\", \"w\") as z: z.writestr(\"../outside/zipped\", \"x\")\n");
  WriteFile(dir_ / "outside/kept", "kept");
  struct Case {
    std::string archive, refusal;
  } cases[] = {
      {"dotdot.tar", "Refused archive entry '../outside/escaped': it lies outside the target directory"},
      {"absolute.tar", "Refused archive entry '" + (dir_ / "outside/absolute") + "': it lies outside the target directory"},
      {"through-link.tar.gz", "Refused archive entry 'link/through': it passes through a symbolic link or a file"},
      {"hardlink.tar", "Refused archive entry 'hard': its link leaves the target directory"},
      {"evil.zip", "Refused archive entry '../outside/zipped': it lies outside the target directory"},
  };
  for (const auto& c : cases) {
    std::string target = dir_ / ("t-" + c.archive);
    auto answer = Extract(dir_ / c.archive, target);
    EXPECT_EQ(answer.other(), c.refusal) << c.archive;
  }
  EXPECT_EQ(ReadWhole(dir_ / "t-dotdot.tar/fine"), "x");  // what came before the refusal stays
  std::set<std::string> outside;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "outside")) outside.insert(entry.path().filename());
  EXPECT_EQ(outside, std::set<std::string>{"kept"});
  EXPECT_EQ(ReadWhole(dir_ / "outside/kept"), "kept");
}

TEST_F(Extraction, RefusalsAndFailures) {
  WriteFile(dir_ / "a.rar", "Rar!");
  WriteFile(dir_ / "broken.tar.gz", "not gzip at all");
  struct Case {
    std::string archive;
    ombrix_grpc::ExtractResponse::ResultCase expected;
  } cases[] = {
      {dir_ / "a.rar", ombrix_grpc::ExtractResponse::kUnsupportedFormat},
      {dir_ / "missing.tar", ombrix_grpc::ExtractResponse::kArchiveDoesNotExist},
      {dir_ / "missing.rar", ombrix_grpc::ExtractResponse::kArchiveDoesNotExist},
      {dir_ / "broken.tar.gz", ombrix_grpc::ExtractResponse::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(Extract(c.archive, dir_ / "out").result_case(), c.expected) << c.archive;

  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  ombrix_grpc::ExtractResponse answer;
  EXPECT_EQ(stub_->Extract(&context, ombrix_grpc::ExtractRequest{}, &answer).error_message(), "Required argument: archive");
}

}  // namespace
