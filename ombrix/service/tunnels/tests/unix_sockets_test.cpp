// ListenOnUnixSocket in the `ombrix` program, with a gRPC C++ client and local programs played by
// plain sockets: fixed and temporary paths, both directions with their ends, sharing one path, the
// socket file's mode and its removal, and the refusals. The path rules are checked directly.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "ombrix/service/tunnels/unix_sockets.h"
#include "session_calls.h"
#include "tcp_peers.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using Stub = ombrix_grpc::OmbrixGrpc::Stub;
using UnixStream = grpc::ClientReaderWriter<ombrix_grpc::ListenOnUnixSocketIn, ombrix_grpc::ListenOnUnixSocketOut>;

TEST(UnixSocketPaths, KeysAndTemporaryNames) {
  namespace tunnels = ombrix::service::tunnels;
  for (const char* same : {"/tmp/s", "/tmp//s", "/tmp/./s", "/tmp/s/"}) EXPECT_EQ(tunnels::PathKey(same), "/tmp/s") << same;
  EXPECT_EQ(tunnels::PathKey("./a//b"), "./a/b");
  EXPECT_NE(tunnels::PathKey("/tmp/s"), tunnels::PathKey("/tmp/t"));

  struct Case {
    std::optional<std::string> directory;
    std::string prefix;
    std::string before_random;
  } cases[] = {
      {"/run/x/", "a-", "/run/x/a-"},       // no second separator
      {"/run/x", "a-", "/run/x/a-"},
      {"/run/x", "/elsewhere/p", "/elsewhere/p"},  // a prefix from the root replaces the directory
      {"", "p", "p"},
  };
  for (const auto& c : cases) {
    std::string path = tunnels::ResolveSocketPath(tunnels::TemporaryPath{c.directory, c.prefix, ".sock"});
    ASSERT_EQ(path.size(), c.before_random.size() + 8 + 5) << path;
    EXPECT_EQ(path.substr(0, c.before_random.size()), c.before_random);
    EXPECT_EQ(path.substr(path.size() - 5), ".sock");
    for (char ch : path.substr(c.before_random.size(), 8)) EXPECT_TRUE(std::isdigit(ch) || std::islower(ch)) << path;
  }
  EXPECT_EQ(tunnels::PlaceText(tunnels::TemporaryPath{std::nullopt, "p", "s"}),
            "MkTemp { directory: None, prefix: \"p\", suffix: \"s\" }");
}

class UnixSockets : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << agent_.Log();
    fs::remove_all(dir_);
  }
  fs::path dir_ = fs::path(::testing::TempDir()) / ("unix-sockets-" + std::to_string(::getpid()));
  bool made_ = fs::create_directories(dir_);
  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<Stub> stub_ = StubTo(agent_.port());
};

class Listening {
 public:
  explicit Listening(Stub& stub, const ombrix_grpc::ListenOnUnixSocketIn& first) {
    Prepare(context_, std::nullopt);
    stream_ = stub.ListenOnUnixSocket(&context_);
    EXPECT_TRUE(stream_->Write(first));
  }
  static ombrix_grpc::ListenOnUnixSocketIn Fixed(const std::string& path) {
    ombrix_grpc::ListenOnUnixSocketIn first;
    first.set_startlisteningonfixedpath(path);
    return first;
  }
  // The path of ListeningStarted, or nothing when the stream ended first.
  std::optional<std::string> Started() {
    ombrix_grpc::ListenOnUnixSocketOut message;
    if (!stream_->Read(&message) || !message.has_listeningstarted()) return std::nullopt;
    return message.listeningstarted();
  }
  void Send(const std::string& data) {
    ombrix_grpc::ListenOnUnixSocketIn message;
    message.set_datachunk(data);
    EXPECT_TRUE(stream_->Write(message));
  }
  void SendEof() {
    ombrix_grpc::ListenOnUnixSocketIn message;
    message.mutable_eof();
    EXPECT_TRUE(stream_->Write(message));
  }
  // The data until the stream's end, and the largest message.
  std::string ReadToEnd(std::size_t* largest = nullptr) {
    std::string data;
    ombrix_grpc::ListenOnUnixSocketOut message;
    while (stream_->Read(&message)) {
      data += message.datachunk();
      if (largest) *largest = std::max(*largest, message.datachunk().size());
    }
    return data;
  }
  grpc::Status Finish() {
    stream_->WritesDone();
    ReadToEnd();
    return stream_->Finish();
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<UnixStream> stream_;
};

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  const auto length = path.front() == '\0' ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())
                                           : static_cast<socklen_t>(sizeof address);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(UnixSockets, FixedPathBothDirectionsTheirEndsAndTheSocketFile) {
  const std::string path = (dir_ / "fixed.sock").string();
  Listening call(*stub_, Listening::Fixed(path));
  ASSERT_EQ(call.Started(), path);
  struct stat mode {};
  ASSERT_EQ(::stat(path.c_str(), &mode), 0);
  EXPECT_TRUE(S_ISSOCK(mode.st_mode));
  EXPECT_EQ(mode.st_mode & 0777, 0600u);

  int program = ConnectUnix(path);
  ASSERT_GE(program, 0);
  call.Send("to the program");
  call.Send("");  // writes nothing, ends nothing
  call.SendEof();
  // The program reads the client's bytes and then its end, and can still answer.
  EXPECT_EQ(ReceiveAll(program), "to the program");
  const std::string answer(3 * 1024 * 1024 + 17, 'x');
  std::thread writer([&] {
    SendAll(program, answer);
    ::close(program);
  });
  std::size_t largest = 0;
  EXPECT_EQ(call.ReadToEnd(&largest), answer);
  writer.join();
  EXPECT_LE(largest, ombrix::service::tunnels::kUnixReadBuffer);
  EXPECT_TRUE(call.Finish().ok());
  // The call's end released the listener: its file is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(UnixSockets, OneFixedPathSharedByTwoCalls) {
  const std::string path = (dir_ / "shared.sock").string();
  Listening first(*stub_, Listening::Fixed(path));
  ASSERT_EQ(first.Started(), path);
  Listening second(*stub_, Listening::Fixed(dir_.string() + "//./shared.sock"));
  ASSERT_TRUE(second.Started());
  // Two programs, one served by each call.
  int a = ConnectUnix(path), b = ConnectUnix(path);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  SendAll(a, "A");
  SendAll(b, "B");
  // Both calls end their write sides, which each program reads as its end of input.
  first.SendEof();
  second.SendEof();
  EXPECT_EQ(ReceiveAll(a), "");
  EXPECT_EQ(ReceiveAll(b), "");
  ::close(a);
  ::close(b);
  std::string got = first.ReadToEnd() + second.ReadToEnd();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, "AB");
  EXPECT_TRUE(first.Finish().ok());
  EXPECT_TRUE(second.Finish().ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

TEST_F(UnixSockets, TemporaryPathAndAbstractNames) {
  ombrix_grpc::ListenOnUnixSocketIn temporary;
  temporary.mutable_startlisteningontemporarypath()->set_directory(dir_.string());
  temporary.mutable_startlisteningontemporarypath()->set_prefix("pre-");
  temporary.mutable_startlisteningontemporarypath()->set_suffix(".sock");
  Listening call(*stub_, temporary);
  auto path = call.Started();
  ASSERT_TRUE(path);
  EXPECT_EQ(fs::path(*path).parent_path(), dir_);
  EXPECT_EQ(fs::path(*path).filename().string().size(), 4 + 8 + 5);
  int program = ConnectUnix(*path);
  SendAll(program, "hi");
  ::close(program);
  EXPECT_EQ(call.ReadToEnd(), "hi");

  const std::string abstract = std::string(1, '\0') + "ombrix-test-" + std::to_string(::getpid());
  Listening named(*stub_, Listening::Fixed(abstract));
  ASSERT_EQ(named.Started(), abstract);
  int peer = ConnectUnix(abstract);
  ASSERT_GE(peer, 0);
  SendAll(peer, "abstract");
  ::close(peer);
  EXPECT_EQ(named.ReadToEnd(), "abstract");
}

TEST_F(UnixSockets, Refusals) {
  const std::string occupied = (dir_ / "occupied").string();
  { std::ofstream(occupied) << "left by another program"; }
  struct Case {
    std::string name;
    std::optional<ombrix_grpc::ListenOnUnixSocketIn> first;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"no first message", std::nullopt, grpc::StatusCode::INVALID_ARGUMENT, "Received wrong first packet"},
      {"data first", [] { ombrix_grpc::ListenOnUnixSocketIn m; m.set_datachunk("x"); return m; }(),
       grpc::StatusCode::INVALID_ARGUMENT, "Received wrong first packet"},
      {"an existing file", Listening::Fixed(occupied), grpc::StatusCode::INTERNAL, "Address already in use (os error 98)"},
      {"a path of 108 bytes", Listening::Fixed("/" + std::string(107, 'p')), grpc::StatusCode::INTERNAL,
       "path must be shorter than SUN_LEN"},
      {"an abstract name of 108 bytes", Listening::Fixed(std::string(1, '\0') + std::string(108, 'n')),
       grpc::StatusCode::INTERNAL, "abstract socket name must be shorter than SUN_LEN"},
      {"a directory that does not exist", Listening::Fixed((dir_ / "none" / "s.sock").string()),
       grpc::StatusCode::INTERNAL, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext context;
    Prepare(context, std::nullopt);
    auto stream = stub_->ListenOnUnixSocket(&context);
    if (c.first) {
      ASSERT_TRUE(stream->Write(*c.first));
    }
    stream->WritesDone();
    ombrix_grpc::ListenOnUnixSocketOut out;
    EXPECT_FALSE(stream->Read(&out));
    auto status = stream->Finish();
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  // The file that was in the way is left alone.
  EXPECT_TRUE(fs::is_regular_file(occupied));
}

}  // namespace
