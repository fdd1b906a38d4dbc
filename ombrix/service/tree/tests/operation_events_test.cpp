// The spans and outcome events of the path operations, read from the log of the `ombrix` program
// while a gRPC C++ client calls it over loopback TCP: a DEBUG span per operation with its arguments,
// one TRACE `return` on success, one DEBUG `error` with the failure record on failure, and nothing of
// either at the default level or for a request refused before the operation runs.

#include <sys/stat.h>

#include "file_calls.h"

namespace {

using namespace testing_support;

class OperationEvents : public ::testing::Test {
 protected:
  void SetLevels(ombrix_grpc::OmbrixLogLevel fs) {
    ombrix_grpc::LogLevelRequest levels;
    levels.set_fs_log(fs);
    Call(&OmbrixGrpc::Stub::LogLevel, *stub_, levels);
  }
  ombrix_grpc::CreateDirectoryResponse MakeDirectory(const std::string& path) {
    ombrix_grpc::CreateDirectoryRequest request;
    request.mutable_dir_path()->set_path(path);
    return Call(&OmbrixGrpc::Stub::CreateDirectory, *stub_, request);
  }
  // How often `text` stands in the log once it is there at least once.
  std::size_t Logged(const std::string& text) {
    if (!agent_.process().AwaitLog(text)) return 0;
    auto log = agent_.Log();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<OmbrixGrpc::Stub> stub_ = StubTo(agent_.port());
  TempDir dir_;
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

TEST_F(OperationEvents, EachOperationReportsItsOutcomeInItsSpan) {
  SetLevels(ombrix_grpc::Trace);
  const std::string made = dir_ / "made";
  WriteFile(dir_ / "file", "x");
  ::mkdir((dir_ / "full").c_str(), 0755);
  WriteFile(dir_ / "full/inner", "");

  EXPECT_TRUE(MakeDirectory(made).has_successful());
  EXPECT_TRUE(MakeDirectory(made).has_diralreadyexists());
  ombrix_grpc::DeleteRequest remove;
  remove.mutable_path()->set_path(dir_ / "full");
  EXPECT_TRUE(Call(&OmbrixGrpc::Stub::Delete, *stub_, remove).has_dirnotempty());
  ombrix_grpc::SameFileRequest same;
  same.mutable_path1()->set_path(dir_ / "file");
  same.mutable_path2()->set_path(dir_ / "file");
  EXPECT_TRUE(Call(&OmbrixGrpc::Stub::SameFile, *stub_, same).aresame());
  ombrix_grpc::CopyRequest copy;
  copy.mutable_source()->set_path(dir_ / "absent");
  copy.mutable_target()->set_path(dir_ / "copy");
  EXPECT_TRUE(Call(&OmbrixGrpc::Stub::Copy, *stub_, copy).has_sourcedoesnotexist());
  {
    grpc::ClientContext context;
    Prepare(context, std::nullopt);
    ombrix_grpc::SearchRequest search;
    search.add_roots()->set_path(dir_ / "full");
    auto reader = stub_->Search(&context, search);
    ombrix_grpc::SearchResult result;
    while (reader->Read(&result)) {
    }
    EXPECT_TRUE(reader->Finish().ok());
  }

  struct Case {
    std::string line;
  } cases[] = {
      {"ombrix::-fs::create_directory{path=" + Quoted(made) + "}: return=()"},
      {"ombrix::-fs::create_directory{path=" + Quoted(made) + "}: error=OmbrixIoError { kind: AlreadyExists, path: " +
       Quoted(made) + ", message: Some(\"Failed to create a directory in a file\") }"},
      {"ombrix::-fs::delete{path=" + Quoted(dir_ / "full") + " recursive=false}: error=OmbrixIoError { kind: DirNotEmpty"},
      {"ombrix::-fs::same_file{path1=" + Quoted(dir_ / "file") + " path2=" + Quoted(dir_ / "file") + "}: return=true"},
      {"ombrix::-fs::copy{options=CopyOptions { source: " + Quoted(dir_ / "absent")},
      {"error=OmbrixIoError { kind: DoesNotExist, path: " + Quoted(dir_ / "absent")},
      // A stream's operation returns its stream; what goes wrong later travels inside it.
      {"ombrix::-fs::search{options=SearchRequest { roots: [Path { path: " + Quoted(dir_ / "full")},
      {"}: return=ReceiverStream { capacity: 64 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(Logged(c.line), 1u) << c.line << "\n" << agent_.Log();
  // Events of the operation carry its level and target.
  EXPECT_EQ(Logged("DEBUG ombrix_service::fs "), 3u);
  EXPECT_EQ(Logged("TRACE ombrix_service::fs "), 3u);
}

TEST_F(OperationEvents, OpeningAFileNamesItsOptions) {
  SetLevels(ombrix_grpc::Trace);
  const std::string path = dir_ / "opened";
  ASSERT_TRUE(Open(*stub_, ForWriting(path, 1)).has_opened_file_id());
  WriteFile(path, "0123456789");
  auto read = ReadOnly(path);
  read.set_read_first_bytes(4);
  read.set_close_immediately_if_file_bigger_than(100);
  ASSERT_TRUE(Open(*stub_, read).has_opened_file_id());
  EXPECT_EQ(Logged("ombrix::-fs::open_file{path=" + Quoted(path) +
                   " options=Write(WriteOptions { read_allowed: true, append: false, truncate: false, creation_policy: "
                   "OnlyCreate, create_parents: false })}: return=Ok("),
            1u)
      << agent_.Log();
  EXPECT_EQ(Logged("ombrix::-fs::open_file{path=" + Quoted(path) +
                   " options=ReadOnly(ReadOptions { read_first_bytes_after_opening: 4, "
                   "close_immediately_if_file_bigger_than: Some(100), auto_close_after_eof: false, "
                   "auto_close_file_information: None })}: return=Ok("),
            1u)
      << agent_.Log();
}

// The text form of a file's information in the `return` of stat and fstat.
TEST_F(OperationEvents, StatResultsInTheirTextForm) {
  SetLevels(ombrix_grpc::Trace);
  const std::string file = dir_ / "five";
  WriteFile(file, "12345");
  ::symlink("five", (dir_ / "link").c_str());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  const std::string identity = "permissions: FilePermissions { uid: " + std::to_string(info.st_uid) +
                               ", gid: " + std::to_string(info.st_gid) + ", mask: " + std::to_string(info.st_mode) +
                               " }, file_identity: Posix(Inode { dev: " + std::to_string(info.st_dev) +
                               ", ino: " + std::to_string(info.st_ino) + " }), accessed: ";
  EXPECT_TRUE(StatPath(*stub_, file).has_fileinfo());
  EXPECT_TRUE(StatPath(*stub_, dir_ / "link", 0).has_fileinfo());
  EXPECT_TRUE(StatPath(*stub_, dir_ / "link", 1).has_fileinfo());
  EXPECT_TRUE(StatPath(*stub_, dir_ / "link", 2).has_fileinfo());
  auto opened = Open(*stub_, ReadOnly(file));
  ASSERT_TRUE(opened.has_opened_file_id());
  EXPECT_TRUE(StatOpened(*stub_, opened.opened_file_id()).has_fileinfo());
  const std::string regular = "return=Stat { file_attributes: REGULAR { size: 5 }, " + identity;
  const std::string cases[] = {
      "ombrix::-fs::stat{path=" + Quoted(file) + " resolve_symlinks=DoNotResolve}: " + regular,
      // The link itself; its target is read only when asked for.
      "ombrix::-fs::stat{path=" + Quoted(dir_ / "link") + " resolve_symlinks=DoNotResolve}: return=Stat { file_attributes: "
      "SYMLINK(None), permissions: ",
      "ombrix::-fs::stat{path=" + Quoted(dir_ / "link") + " resolve_symlinks=JustResolve}: return=Stat { file_attributes: "
      "SYMLINK(Some(\"five\")), permissions: ",
      "ombrix::-fs::stat{path=" + Quoted(dir_ / "link") + " resolve_symlinks=ResolveAndFollow}: " + regular,
      "ombrix::-fs::fstat{opened_file_id=OmbrixOpenedFileId(" + std::to_string(opened.opened_file_id()) + ")}: " + regular,
  };
  for (const auto& line : cases) EXPECT_EQ(Logged(line), 1u) << line << "\n" << agent_.Log();
}

TEST_F(OperationEvents, AListingFailureNamesThePathAndTheStep) {
  SetLevels(ombrix_grpc::Debug);
  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  ombrix_grpc::ListDirectoryRequest request;
  request.mutable_path()->set_path(dir_ / "missing");
  auto reader = stub_->ListDirectory(&context, request);
  ombrix_grpc::DirectoryListing listing;
  while (reader->Read(&listing)) {
  }
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(Logged("ombrix::-fs::list_directory{path=" + Quoted(dir_ / "missing") +
                   "}: error=OmbrixIoError { kind: DoesNotExist, path: " + Quoted(dir_ / "missing") +
                   ", message: Some(\"Failed to read directory\") }"),
            1u)
      << agent_.Log();
  // At DEBUG the TRACE `return` of a success is not written.
  EXPECT_TRUE(MakeDirectory(dir_ / "quiet").has_successful());
  SetLevels(ombrix_grpc::Trace);
  EXPECT_TRUE(MakeDirectory(dir_ / "loud").has_successful());
  EXPECT_EQ(Logged("{path=" + Quoted(dir_ / "loud") + "}: return=()"), 1u);
  EXPECT_EQ(agent_.Log().find(dir_ / "quiet"), std::string::npos);
}

TEST_F(OperationEvents, NoSpanAtTheDefaultLevelOrForARefusedRequest) {
  EXPECT_TRUE(MakeDirectory(dir_ / "unlogged").has_successful());
  SetLevels(ombrix_grpc::Trace);
  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  ombrix_grpc::CreateDirectoryRequest incomplete;
  ombrix_grpc::CreateDirectoryResponse response;
  EXPECT_EQ(stub_->CreateDirectory(&context, incomplete, &response).error_message(), "Required argument: dir_path");
  EXPECT_TRUE(MakeDirectory(dir_ / "logged").has_successful());
  // The later call's event is in: the earlier calls left none.
  EXPECT_EQ(Logged("ombrix::-fs::create_directory{"), 1u);
  EXPECT_EQ(agent_.Log().find(dir_ / "unlogged"), std::string::npos);
  struct stat info {};
  EXPECT_EQ(::stat((dir_ / "unlogged").c_str(), &info), 0);
}

}  // namespace
