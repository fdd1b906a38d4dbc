// The opened-file methods of the `ombrix` program over loopback TCP with a gRPC C++ client, on files
// of a temporary directory: the life of an opened file over a table of sizes, closing at the end of
// a file and reopening with the identity check, the refusals of opening, seeking, writing and
// truncating, and file information by path and by id.

#include <sys/mount.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <grpcpp/create_channel_posix.h>

#include "agent_process.h"
#include "file_calls.h"

namespace {

using namespace testing_support;

class OpenedFiles : public ::testing::Test {
 protected:
  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<OmbrixGrpc::Stub> stub_ = StubTo(agent_.port());
  TempDir dir_;
};

std::string ReadAll(OmbrixGrpc::Stub& stub, std::uint64_t file) {
  std::string content;
  for (;;) {
    auto answer = Read(stub, file, 65536);
    EXPECT_TRUE(answer.has_data());
    if (!answer.has_data() || answer.data().empty()) return content;
    content += answer.data();
  }
}

std::uint64_t Position(OmbrixGrpc::Stub& stub, std::uint64_t file) {
  ombrix_grpc::SeekResponse answer;
  EXPECT_TRUE(Seek(stub, file, 0, 1, answer).ok());
  return answer.position();
}

TEST_F(OpenedFiles, LifeOfAnOpenedFileOverSizes) {
  for (std::size_t size : {0u, 1u, 4095u, 4096u, 1048577u}) {
    SCOPED_TRACE(size);
    std::string path = dir_ / ("file-" + std::to_string(size));
    auto content = Pattern(size, static_cast<unsigned>(size));
    auto opened = Open(*stub_, ForWriting(path, 1));
    ASSERT_TRUE(opened.has_opened_file_id()) << opened.error_message();
    auto file = opened.opened_file_id();
    EXPECT_EQ(Write(*stub_, file, content).byteswritten(), size);
    EXPECT_EQ(StatOpened(*stub_, file).fileinfo().size(), size);
    ombrix_grpc::SeekResponse sought;
    ASSERT_TRUE(Seek(*stub_, file, 0, 0, sought).ok());
    EXPECT_EQ(sought.position(), 0u);
    EXPECT_EQ(ReadAll(*stub_, file), content);
    // A positional read leaves the offset at the end, where the sequential reads stopped.
    auto middle = Read(*stub_, file, 10, size / 2);
    EXPECT_EQ(middle.data(), content.substr(size / 2, 10));
    EXPECT_EQ(Position(*stub_, file), size);
    EXPECT_TRUE(Truncate(*stub_, file, size / 2).has_successful());
    EXPECT_EQ(StatOpened(*stub_, file).fileinfo().size(), size / 2);
    EXPECT_EQ(ReadWhole(path), content.substr(0, size / 2));
    EXPECT_FALSE(Close(*stub_, file).has_error_message());
    EXPECT_EQ(Close(*stub_, file).error_message(), "Closing unknown file");
    EXPECT_TRUE(Read(*stub_, file, 1).has_filenotopened());
    EXPECT_EQ(StatOpened(*stub_, file).error().error().message(), "entity not found");
  }
}

TEST_F(OpenedFiles, ClosedAtTheEndAndReopenedOnlyWhileTheSameFile) {
  std::string path = dir_ / "small";
  WriteFile(path, Pattern(100));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  auto request = ReadOnly(path);
  request.set_read_first_bytes(4096);
  request.set_auto_close_after_eof(true);
  auto whole = Open(*stub_, request);
  EXPECT_FALSE(whole.has_opened_file_id());
  EXPECT_TRUE(whole.first_data_chunk_is_last());
  EXPECT_EQ(whole.first_data_chunk().data(), Pattern(100));
  const auto& closed = whole.first_data_chunk().auto_close_file_information();
  EXPECT_EQ(closed.eof_position(), 100u);
  EXPECT_EQ(closed.posixfileidentity().inode_dev(), info.st_dev);
  EXPECT_EQ(closed.posixfileidentity().inode_ino(), info.st_ino);

  // Reopened at the old end: only what was appended since is read, then the file closes again.
  std::ofstream(path, std::ios::binary | std::ios::app) << "tail";
  auto reopen = ReadOnly(path);
  reopen.set_auto_close_after_eof(true);
  reopen.set_read_first_bytes(4096);
  *reopen.mutable_auto_close_file_information() = closed;
  auto again = Open(*stub_, reopen);
  ASSERT_TRUE(again.has_opened_file_id());
  EXPECT_FALSE(again.has_first_data_chunk());
  EXPECT_EQ(Read(*stub_, again.opened_file_id(), 100).data(), "tail");
  auto end = Read(*stub_, again.opened_file_id(), 100);
  EXPECT_EQ(end.data(), "");
  EXPECT_EQ(end.auto_close_file_information().eof_position(), 104u);
  EXPECT_TRUE(Read(*stub_, again.opened_file_id(), 100).has_filenotopened());
  ombrix_grpc::SeekResponse sought;
  ASSERT_TRUE(Seek(*stub_, again.opened_file_id(), 0, 0, sought).ok());
  EXPECT_TRUE(sought.has_filenotopened());
  EXPECT_EQ(Close(*stub_, again.opened_file_id()).error_message(), "Closing unknown file");

  // A file put in its place under the same name is another file.
  WriteFile(path + ".new", Pattern(104));
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  auto replaced = Open(*stub_, reopen);
  EXPECT_FALSE(replaced.has_opened_file_id());
  EXPECT_TRUE(replaced.error_type().errordoesnotexist());
  EXPECT_EQ(replaced.error_path().path(), path);
}

TEST_F(OpenedFiles, FirstChunkOfALargerFileKeepsItOpen) {
  std::string path = dir_ / "large";
  WriteFile(path, Pattern(10000));
  for (std::uint32_t first : {4096u, 10000u}) {
    auto request = ReadOnly(path);
    request.set_read_first_bytes(first);
    request.set_auto_close_after_eof(true);
    auto opened = Open(*stub_, request);
    // A buffer filled exactly does not probe the end: the file stays open.
    ASSERT_TRUE(opened.has_opened_file_id()) << first;
    EXPECT_FALSE(opened.first_data_chunk_is_last());
    EXPECT_EQ(opened.first_data_chunk().data(), Pattern(10000).substr(0, first));
    EXPECT_EQ(ReadAll(*stub_, opened.opened_file_id()), Pattern(10000).substr(first));
  }
}

TEST_F(OpenedFiles, RefusedOpens) {
  WriteFile(dir_ / "eleven", "0123456789a");
  ::mkdir((dir_ / "dir").c_str(), 0755);
  using Check = std::function<void(const ombrix_grpc::OpenFileResponse&)>;
  auto flag = [](bool (ombrix_grpc::OpenFileErrorType::*has)() const) -> Check {
    return [has](const ombrix_grpc::OpenFileResponse& answer) {
      EXPECT_TRUE((answer.error_type().*has)());
      EXPECT_FALSE(answer.has_error_message());
      EXPECT_FALSE(answer.has_opened_file_id());
    };
  };
  auto text = [](std::string expected) -> Check {
    return [expected](const ombrix_grpc::OpenFileResponse& answer) {
      EXPECT_TRUE(answer.has_error_type());
      EXPECT_EQ(answer.error_type().error_type_case(), ombrix_grpc::OpenFileErrorType::ERROR_TYPE_NOT_SET);
      EXPECT_EQ(answer.error_message(), expected);
    };
  };
  auto bigger = ReadOnly(dir_ / "eleven");
  bigger.set_close_immediately_if_file_bigger_than(10);
  auto both = ForWriting(dir_ / "both");
  both.set_append(true);
  both.set_truncate(true);
  struct Case {
    const char* name;
    ombrix_grpc::OpenFileRequest request;
    Check check;
  } cases[] = {
      {"missing", ReadOnly(dir_ / "missing"), flag(&ombrix_grpc::OpenFileErrorType::errordoesnotexist)},
      {"directory", ReadOnly(dir_ / "dir"), flag(&ombrix_grpc::OpenFileErrorType::errornotfile)},
      {"directory for writing", ForWriting(dir_ / "dir"), flag(&ombrix_grpc::OpenFileErrorType::errornotfile)},
      {"only create", ForWriting(dir_ / "eleven", 1), flag(&ombrix_grpc::OpenFileErrorType::erroralreadyexists)},
      {"only existing", ForWriting(dir_ / "absent", 2), flag(&ombrix_grpc::OpenFileErrorType::errordoesnotexist)},
      {"bigger", bigger, flag(&ombrix_grpc::OpenFileErrorType::errorbiggerthanrequestedsize)},
      {"through a file", ReadOnly(dir_ / "eleven/x"), text("Not a directory (os error 20)")},
      {"append and truncate", both, text("Invalid argument (os error 22)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Open(*stub_, c.request));
  }
  EXPECT_NE(::access((dir_ / "both").c_str(), F_OK), 0);
  bigger.set_close_immediately_if_file_bigger_than(11);
  EXPECT_TRUE(Open(*stub_, bigger).has_opened_file_id());

  struct Refusal {
    ombrix_grpc::OpenFileRequest request;
    std::string message;
  };
  auto no_path = ForWriting("");
  no_path.clear_path();
  for (const auto& [request, message] : {Refusal{ForWriting(dir_ / "x", 3), "Invalid creation policy"},
                                         Refusal{no_path, "Required argument: path"}}) {
    grpc::ClientContext context;
    Prepare(context, std::nullopt);
    ombrix_grpc::OpenFileResponse answer;
    auto status = stub_->OpenFile(&context, request, &answer);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), message);
  }
}

TEST_F(OpenedFiles, SeekWriteAndTruncateEdges) {
  std::string path = dir_ / "edges";
  WriteFile(path, "0123456789");
  auto file = Open(*stub_, ForWriting(path, 2)).opened_file_id();
  ombrix_grpc::SeekResponse answer;
  ASSERT_TRUE(Seek(*stub_, file, 0, 2, answer).ok());
  EXPECT_EQ(answer.position(), 10u);
  ASSERT_TRUE(Seek(*stub_, file, -1, 0, answer).ok());
  EXPECT_EQ(answer.invalidvalue(), "Invalid offset: -1");
  ASSERT_TRUE(Seek(*stub_, file, -11, 1, answer).ok());
  EXPECT_EQ(answer.invalidvalue(), "Invalid offset: -11");
  auto refused = Seek(*stub_, file, 0, 3, answer);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error_message(), "protocol error");

  // A write at a position past the end leaves the offset where it was.
  ASSERT_TRUE(Seek(*stub_, file, 2, 0, answer).ok());
  EXPECT_EQ(Write(*stub_, file, "xy", 20).byteswritten(), 2u);
  EXPECT_EQ(Position(*stub_, file), 2u);
  EXPECT_EQ(Write(*stub_, file, "AB").byteswritten(), 2u);
  EXPECT_EQ(ReadWhole(path), std::string("01AB456789") + std::string(10, '\0') + "xy");
  EXPECT_EQ(Truncate(*stub_, file, 1ull << 63).other(), "out of range integral type conversion attempted");
  EXPECT_TRUE(Truncate(*stub_, file, 3).has_successful());
  EXPECT_EQ(Position(*stub_, file), 4u);

  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  ombrix_grpc::WriteRequest empty;
  empty.set_opened_file_id(file);
  ombrix_grpc::WriteResponse written;
  auto status = stub_->Write(&context, empty, &written);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "no special given");

  // Writing through a read-only open is refused by the system (EBADF).
  auto read_only = Open(*stub_, ReadOnly(path)).opened_file_id();
  EXPECT_TRUE(Write(*stub_, read_only, "z").has_filenotopened());
  EXPECT_TRUE(Write(*stub_, 999, "z").has_filenotopened());
  EXPECT_TRUE(Truncate(*stub_, 999, 0).has_unknownfile());
}

TEST_F(OpenedFiles, FileInformationAndItsErrors) {
  std::string file = dir_ / "twelve";
  WriteFile(file, "twelve bytes");
  ::chmod(file.c_str(), 0644);
  ::symlink("twelve", (dir_ / "link").c_str());
  ::symlink("nowhere", (dir_ / "dangling").c_str());
  ::symlink("loop-b", (dir_ / "loop-a").c_str());
  ::symlink("loop-a", (dir_ / "loop-b").c_str());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);

  auto regular = StatPath(*stub_, file).fileinfo();
  EXPECT_EQ(regular.type(), ombrix_grpc::Regular);
  EXPECT_EQ(regular.size(), 12u);
  EXPECT_EQ(regular.permissionsposix().mask(), 0100644u);
  EXPECT_FALSE(regular.has_symlink_path());
  EXPECT_FALSE(regular.has_creation_time());
  EXPECT_TRUE(regular.has_last_modified_time());
  EXPECT_EQ(regular.posixidentity().inode_ino(), info.st_ino);

  EXPECT_FALSE(StatPath(*stub_, dir_ / "link", 0).fileinfo().has_symlink_path());
  EXPECT_EQ(StatPath(*stub_, dir_ / "link", 1).fileinfo().symlink_path().path(), "twelve");
  EXPECT_EQ(StatPath(*stub_, dir_ / "link", 2).fileinfo().type(), ombrix_grpc::Regular);
  EXPECT_EQ(StatPath(*stub_, dir_ / "link", 7).fileinfo().type(), ombrix_grpc::Symlink);
  EXPECT_EQ(StatPath(*stub_, dir_.path()).fileinfo().type(), ombrix_grpc::Directory);

  struct Case {
    std::string path;
    int policy;
    int error_number;
    int kind;
  } cases[] = {
      {dir_ / "missing", 0, 2, 1},       {"", 0, 2, 1},
      {dir_ / "dangling", 2, 2, 1},      {dir_ / "loop-a", 2, 40, 3},
      {dir_ / "twelve/below", 0, 20, 3}, {dir_ / std::string(300, 'n'), 0, 36, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto error = StatPath(*stub_, c.path, c.policy).error();
    EXPECT_EQ(error.error().errno_value(), c.error_number);
    EXPECT_EQ(error.error().kind(), c.kind);
    EXPECT_EQ(error.error().message(), std::string(std::strerror(c.error_number)) + " (os error " + std::to_string(c.error_number) + ")");
    EXPECT_EQ(error.path().path(), c.path);
  }
  auto nul = StatPath(*stub_, std::string("a\0b", 3)).error();
  EXPECT_EQ(nul.error().errno_value(), 0);
  EXPECT_EQ(nul.error().message(), "file name contained an unexpected NUL byte");
  auto unknown = StatOpened(*stub_, 12345).error();
  EXPECT_EQ(unknown.error().message(), "entity not found");
  EXPECT_EQ(unknown.error().kind(), 0);
  EXPECT_FALSE(unknown.has_path());

  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  ombrix_grpc::StatResult answer;
  auto status = stub_->Stat(&context, ombrix_grpc::StatRequest{}, &answer);
  EXPECT_EQ(status.error_message(), "Required argument: file_kind");

  grpc::ClientContext roots_context;
  Prepare(roots_context, std::nullopt);
  ombrix_grpc::Paths roots;
  ASSERT_TRUE(stub_->GetRootDirectories(&roots_context, {}, &roots).ok());
  ASSERT_EQ(roots.path_size(), 1);
  EXPECT_EQ(roots.path(0).path(), "/");
}

grpc::Status Lazy(OmbrixGrpc::Stub& stub, const ombrix_grpc::LazyOpenFileOperationRequest& request,
                  ombrix_grpc::LazyOpenFileOperationResponse& response) {
  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  return stub.LazyOpenFileOperation(&context, request, &response);
}

TEST_F(OpenedFiles, LazyOperations) {
  std::string path = dir_ / "lazy";
  WriteFile(path, "lazy content");
  ombrix_grpc::LazyOpenFileOperationRequest request;
  *request.mutable_open_file_request() = ReadOnly(path);
  request.mutable_read()->set_size(4);
  ombrix_grpc::LazyOpenFileOperationResponse answer;
  ASSERT_TRUE(Lazy(*stub_, request, answer).ok());
  EXPECT_EQ(answer.read().data(), "lazy");
  auto file = answer.open_file_response().opened_file_id();
  EXPECT_EQ(Read(*stub_, file, 100).data(), " content");

  // An inner call that ends with a status closes the file it opened.
  request.mutable_seek()->set_whence(3);
  auto refused = Lazy(*stub_, request, answer);
  EXPECT_EQ(refused.error_message(), "protocol error");
  EXPECT_TRUE(Read(*stub_, file + 1, 1).has_filenotopened());

  request.mutable_closefile();
  ASSERT_TRUE(Lazy(*stub_, request, answer).ok());
  EXPECT_FALSE(answer.closefile().has_error_message());
  EXPECT_TRUE(Read(*stub_, answer.open_file_response().opened_file_id(), 1).has_filenotopened());

  request.mutable_open_file_request()->mutable_path()->set_path(dir_ / "missing");
  request.mutable_read();
  ASSERT_TRUE(Lazy(*stub_, request, answer).ok());
  EXPECT_TRUE(answer.open_file_response().error_type().errordoesnotexist());
  EXPECT_EQ(answer.inner_response_case(), ombrix_grpc::LazyOpenFileOperationResponse::INNER_RESPONSE_NOT_SET);

  ombrix_grpc::LazyOpenFileOperationRequest empty;
  EXPECT_EQ(Lazy(*stub_, empty, answer).error_message(), "Required argument: inner_request");

  // An open that reads the whole file and closes it again leaves the inner request no file.
  auto whole = ReadOnly(path);
  whole.set_read_first_bytes(100);
  whole.set_auto_close_after_eof(true);
  *request.mutable_open_file_request() = whole;
  request.mutable_read()->set_size(4);
  auto closed_again = Lazy(*stub_, request, answer);
  EXPECT_EQ(closed_again.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(closed_again.error_message(), "The open closed the file again, so the inner request has no opened file");
  // Asked for the open alone, the same request answers the whole content.
  request.mutable_openonly();
  ASSERT_TRUE(Lazy(*stub_, request, answer).ok());
  EXPECT_EQ(answer.open_file_response().first_data_chunk().data(), "lazy content");
  EXPECT_TRUE(answer.open_file_response().first_data_chunk_is_last());
}

// A tmpfs of 64 KiB: a write through an opened file that does not fit answers the system's text.
TEST_F(OpenedFiles, AFullFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string mount_point = dir_ / "small-fs";
  ::mkdir(mount_point.c_str(), 0755);
  ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  auto file = Open(*stub_, ForWriting(mount_point + "/big")).opened_file_id();
  auto written = Write(*stub_, file, Pattern(256 * 1024));
  // The first write fills what fits; the next one finds no room.
  if (written.has_byteswritten()) written = Write(*stub_, file, Pattern(256 * 1024));
  EXPECT_EQ(written.other(), "No space left on device (os error 28)");
}

// A read that gets no bytes closes an auto-closing file: also a read of size 0 and a positional read
// past the end, whose end position is the offset the file had, not the position asked for.
TEST_F(OpenedFiles, ReadsThatGetNoBytes) {
  const std::string path = dir_ / "ten";
  WriteFile(path, "0123456789");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  auto open_auto_closing = [&] {
    auto request = ReadOnly(path);
    request.set_auto_close_after_eof(true);
    auto opened = Open(*stub_, request);
    EXPECT_TRUE(opened.has_opened_file_id());
    return opened.opened_file_id();
  };
  struct Case {
    const char* name;
    std::uint32_t first;  // bytes read before
    std::uint32_t size;
    std::optional<std::uint64_t> position;
    std::uint64_t eof_position;
  } cases[] = {
      {"size 0 at the start", 0, 0, std::nullopt, 0},
      {"size 0 in the middle", 4, 0, std::nullopt, 4},
      {"positional read past the end", 4, 4, 100, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = open_auto_closing();
    if (c.first > 0) {
      EXPECT_EQ(Read(*stub_, file, c.first).data(), std::string("0123456789").substr(0, c.first));
    }
    auto answer = Read(*stub_, file, c.size, c.position);
    EXPECT_TRUE(answer.has_data());
    EXPECT_TRUE(answer.data().empty());
    ASSERT_TRUE(answer.has_auto_close_file_information());
    EXPECT_EQ(answer.auto_close_file_information().eof_position(), c.eof_position);
    EXPECT_EQ(answer.auto_close_file_information().posixfileidentity().inode_ino(), info.st_ino);
    EXPECT_TRUE(Read(*stub_, file, 1).has_filenotopened());
  }
  // Without auto-closing a read of size 0 answers no bytes and the file stays open.
  auto opened = Open(*stub_, ReadOnly(path));
  ASSERT_TRUE(opened.has_opened_file_id());
  auto empty = Read(*stub_, opened.opened_file_id(), 0);
  EXPECT_TRUE(empty.has_data() && empty.data().empty());
  EXPECT_FALSE(empty.has_auto_close_file_information());
  EXPECT_EQ(Read(*stub_, opened.opened_file_id(), 3).data(), "012");
}

// A binary frame of the multi-transport server: id and length, both 64-bit big-endian, then the bytes.
std::string BinaryFrame(std::uint64_t id, const std::string& payload) {
  std::string frame;
  for (std::uint64_t value : {id, static_cast<std::uint64_t>(payload.size())})
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(value >> shift));
  return frame + payload;
}

// Under the multi-transport server large reads travel on the binary side connection, and inline as
// long as there is none.
// A write that cannot finish (into a pipe nobody empties) waits on the blocking pool: the same
// connection goes on answering meanwhile.
TEST_F(OpenedFiles, AWriteThatWaitsHoldsUpNoOtherCall) {
  const std::string pipe = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto opened = Open(*stub_, ForWriting(pipe));  // read and write: the open does not wait for a reader
  ASSERT_TRUE(opened.has_opened_file_id()) << opened.error_message();
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Four times what the pipe holds: the agent's write stays inside the system call until we read.
  const std::string content = Pattern(4 * static_cast<std::size_t>(::fcntl(reader, F_GETPIPE_SZ)));
  ombrix_grpc::WriteResponse written;
  std::thread writing([&] { written = Write(*stub_, opened.opened_file_id(), content); });
  std::string received(1, '\0');
  ASSERT_EQ(::read(reader, received.data(), 1), 1);  // the write has begun and cannot have ended

  EXPECT_EQ(StatPath(*stub_, dir_.path()).fileinfo().type(), ombrix_grpc::Directory);
  EXPECT_EQ(CallTest(*stub_, std::nullopt, "still served").response_data(), "still served");

  std::string rest(content.size() - 1, '\0');
  std::size_t filled = 0;
  while (filled < rest.size()) {
    ssize_t n = ::read(reader, rest.data() + filled, rest.size() - filled);
    ASSERT_GT(n, 0);
    filled += static_cast<std::size_t>(n);
  }
  writing.join();
  ::close(reader);
  EXPECT_EQ(written.byteswritten(), content.size());
  EXPECT_EQ(received + rest, content);
  EXPECT_TRUE(Close(*stub_, opened.opened_file_id()).error_message().empty());
}

TEST(MultiTransportReads, InlineWithoutABinaryConnectionThenBesideTheAnswer) {
  TempDir dir;
  std::string program = dir / "ombrix";
  std::filesystem::copy_file(OmbrixProgramPath(), program);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  AgentProcess agent({"grpc-multi-transport-server"}, pair[1], pair[1], program);
  ::close(pair[1]);
  {
    auto stub = OmbrixGrpc::NewStub(grpc::CreateInsecureChannelFromFd("stdio", pair[0]));
    std::string path = dir / "data";
    auto content = Pattern(3 * 4096 + 10);
    WriteFile(path, content);
    auto opened = Open(*stub, ReadOnly(path));
    ASSERT_TRUE(opened.has_opened_file_id()) << agent.Log();
    auto file = opened.opened_file_id();
    // 4,095 and 4,096 bytes, no binary connection: both inline.
    EXPECT_EQ(Read(*stub, file, 4095, 0).data(), content.substr(0, 4095));
    EXPECT_EQ(Read(*stub, file, 4096, 0).data(), content.substr(0, 4096)) << agent.Log();

    auto sockets = Call(&OmbrixGrpc::Stub::EnableUnixSockets, *stub, google::protobuf::Empty());
    ASSERT_FALSE(sockets.has_error()) << sockets.error();
    int binary = ConnectUnix(sockets.binary_socket_path());
    ASSERT_GE(binary, 0);
    // A write whose bytes come as frame 7 returns once the agent has read that frame, so the
    // agent holds the connection from then on.
    auto target = Open(*stub, ForWriting(dir / "written", 0));
    ASSERT_TRUE(target.has_opened_file_id());
    WriteAllTo(binary, BinaryFrame(7, "framed"));
    ombrix_grpc::WriteRequest write;
    write.set_opened_file_id(target.opened_file_id());
    write.set_specialid(7);
    EXPECT_EQ(Call(&OmbrixGrpc::Stub::Write, *stub, write).byteswritten(), 6u);
    EXPECT_EQ(ReadWhole(dir / "written"), "framed");

    auto beside = Read(*stub, file, 4096, 4096);
    ASSERT_TRUE(beside.has_specialid()) << beside.ShortDebugString();
    EXPECT_EQ(ReadExactly(binary, 16 + 4096), BinaryFrame(beside.specialid(), content.substr(4096, 4096)));
    EXPECT_EQ(Read(*stub, file, 4095, 0).data(), content.substr(0, 4095));
    ::close(binary);
  }
  ::close(pair[0]);
  EXPECT_EQ(agent.WaitFor(std::chrono::seconds(10)), 0) << agent.Log();
}

}  // namespace
