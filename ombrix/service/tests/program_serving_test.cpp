// The `ombrix` program itself serving: every method whose handler is not bound yet, and every other
// path, answers UNIMPLEMENTED on every transport; the multi-transport server opens its Unix-domain
// listeners on request.

#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <linux/vm_sockets.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "ombrix.grpc.pb.h"
#include "ombrix/service/method_table.h"
#include "raw_h2_client.h"
#include "runtime_fixture.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

TEST(OmbrixProgram, EveryPathAnswersUnimplementedOverTcp) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  AgentProcess agent({"grpc-server", "--address", "127.0.0.1", "--json-output"}, in[0], out[1], OmbrixProgramPath());
  ::close(in[0]);
  ::close(out[1]);
  int port = -1;
  for (int line = 0; line < 3 && port < 0; ++line) {
    std::string text = ReadLine(out[0]);
    if (text.rfind("~OUTPUT: ", 0) == 0) port = nlohmann::json::parse(text.substr(9)).at("remote_port").get<int>();
  }
  ASSERT_GT(port, 0) << agent.Log();
  auto client = std::make_unique<RawH2Client>(ConnectLoopback(port));
  std::vector<std::string> paths;
  // EnableUnixSockets has its handler; under grpc-server it answers with an error text (below).
  // LogLevel and SetParentProcessToWatch have theirs too (agent_control_test), and the session
  // methods (service/handlers), and the process methods (service/processes).
  const std::set<std::string_view> bound{"EnableUnixSockets", "LogLevel", "SetParentProcessToWatch", "Test",
                                         "AcknowledgeStream", "CloseClientStream"};
  // The file methods (service/files).
  const std::set<std::string_view> files{"OpenFile", "Read", "Seek", "Write", "Truncate", "CloseFile", "Stat",
                                         "GetRootDirectories", "StreamingRead", "StreamingWrite",
                                         "LazyOpenFileOperation", "ListDirectory", "ListDirectoryWithAttrs",
                                         "Canonicalize", "SameFile", "FileStoreInfo", "CreateDirectory",
                                         "CreateSymbolicLink", "Delete", "MoveEntry", "WalkDirectory", "PrefetchDirectories", "Copy",
                                         "ChangeAttributes", "CreateTemporaryEntry", "MakeAbsolutePath", "GetUserHome", "Search",
                                         "AddWatchRoots", "Unwatch", "WatchChanges", "Extract"};
  const std::set<std::string_view> process_methods{
      "StartProcess",     "AttachProcessStdout", "AttachProcessStderr",   "SendUnixSignal",  "InterruptProcess",
      "KillProcess",      "ResizePty",           "KillProcessByPid",      "TerminateProcessByPid",
      "ListProcesses",    "GetProcessInfo",      "GetProcessArguments",   "GetEnvVariables", "GetUserLoginShell",
      "FindExeInPath",    "OmbrixInfo"};
  // Forwarding, local sockets and the external command bridge (service/tunnels, service/bridge).
  const std::set<std::string_view> tunnels{"ForwardLocalPort", "ForwardRemotePort", "ListenOnUnixSocket",
                                           "CreateExternalCli", "DeleteExternalCli", "AttachToExternalCli"};
  for (const auto& method : ombrix::service::kMethods)
    if (!bound.contains(method.name) && !files.contains(method.name) && !process_methods.contains(method.name) &&
        !tunnels.contains(method.name))
      paths.push_back(std::string(ombrix::service::kServicePrefix) + std::string(method.name));
  paths.push_back("/ombrix_grpc.OmbrixGrpc/NoSuchMethod");
  paths.push_back("/grpc.health.v1.Health/Check");
  for (const auto& path : paths) {
    auto response = client->Call(path, Frame(""));
    EXPECT_EQ(response.GrpcStatus(), "12") << path;
    EXPECT_TRUE(response.body.empty()) << path;
  }
  auto legacy_vsock = client->Call("/ombrix_grpc.OmbrixGrpc/EnableVirtualSockets", Frame(""));
  EXPECT_EQ(legacy_vsock.GrpcMessage(), "Virtual sockets are not supported in legacy mode");
  auto legacy_unix = client->Call("/ombrix_grpc.OmbrixGrpc/EnableUnixSockets", Frame(""));
  EXPECT_EQ(legacy_unix.GrpcStatus(), "0");
  ombrix_grpc::EnableUnixSocketsResponse unix_answer;
  ASSERT_GE(legacy_unix.body.size(), 5u);
  ASSERT_TRUE(unix_answer.ParseFromString(legacy_unix.body.substr(5)));
  EXPECT_EQ(unix_answer.error(), "unix sockets are not supported in legacy mode");
  EXPECT_EQ(unix_answer.grpc_socket_path(), "");
  // HTTP/1.1 gets no HTTP/1.1 answer.
  int fd = ConnectLoopback(port);
  WriteAllTo(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ReadExactly(fd, 4096, 3s).find("HTTP/1.1"), std::string::npos);
  ::close(fd);
  client.reset();
  agent.Terminate();
  EXPECT_EQ(agent.WaitFor(10s), 0) << agent.Log();
  ::close(in[1]);
  ::close(out[0]);
}

TEST(OmbrixProgram, StdioTransportServesAfterTheChoiceByte) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  AgentProcess agent({"grpc-server"}, pair[1], pair[1], OmbrixProgramPath());
  ::close(pair[1]);
  EXPECT_EQ(ReadExactly(pair[0], 16), "stdio,vsock,tcp|");
  WriteAllTo(pair[0], std::string(1, '\0'));
  {
    RawH2Client client(pair[0]);
    EXPECT_EQ(client.Call("/ombrix_grpc.OmbrixGrpc/OmbrixInfo", Frame("")).GrpcStatus(), "0") << agent.Log();
  }
  EXPECT_EQ(agent.WaitFor(10s), 0) << agent.Log();
}

// Whether this machine lets a process listen on a virtual socket, as the agent does.
bool VsockListenerPossible() {
  int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_vm address{};
  address.svm_family = AF_VSOCK;
  address.svm_cid = VMADDR_CID_ANY;
  address.svm_port = VMADDR_PORT_ANY;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

TEST(OmbrixProgram, MultiTransportServerOpensUnixSocketsBesideItselfOnRequest) {
  TempDir dir;
  std::string program = dir / "ombrix";
  std::filesystem::copy_file(OmbrixProgramPath(), program);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  AgentProcess agent({"grpc-multi-transport-server"}, pair[1], pair[1], program);
  ::close(pair[1]);
  auto deadline = [] { return std::chrono::system_clock::now() + 10s; };
  {
    auto stdio = ombrix_grpc::OmbrixGrpc::NewStub(grpc::CreateInsecureChannelFromFd("stdio", pair[0]));
    grpc::ClientContext context;
    context.set_deadline(deadline());
    ombrix_grpc::EnableUnixSocketsResponse first;
    grpc::Status status = stdio->EnableUnixSockets(&context, google::protobuf::Empty(), &first);
    ASSERT_TRUE(status.ok()) << status.error_message() << agent.Log();
    EXPECT_FALSE(first.has_error()) << first.error();
    EXPECT_EQ(first.grpc_socket_path(), dir / "grpc");
    EXPECT_EQ(first.binary_socket_path(), dir / "bin");

    // A second gRPC connection over the new socket is served beside the standard streams.
    auto unix_stub = ombrix_grpc::OmbrixGrpc::NewStub(
        grpc::CreateChannel("unix:" + first.grpc_socket_path(), grpc::InsecureChannelCredentials()));
    grpc::ClientContext again_context;
    again_context.set_deadline(deadline());
    ombrix_grpc::EnableUnixSocketsResponse again;
    status = unix_stub->EnableUnixSockets(&again_context, google::protobuf::Empty(), &again);
    ASSERT_TRUE(status.ok()) << status.error_message() << agent.Log();
    EXPECT_EQ(again.grpc_socket_path(), first.grpc_socket_path());
    EXPECT_EQ(again.binary_socket_path(), first.binary_socket_path());

    // Without vsock the answer carries the failure; with it, two ports, the same ones each time.
    auto enable_vsock = [&] {
      grpc::ClientContext vsock_context;
      vsock_context.set_deadline(deadline());
      ombrix_grpc::EnableVirtualSocketsResponse vsock;
      auto called = stdio->EnableVirtualSockets(&vsock_context, google::protobuf::Empty(), &vsock);
      EXPECT_TRUE(called.ok()) << called.error_message();
      return vsock;
    };
    auto vsock = enable_vsock();
    if (VsockListenerPossible()) {
      EXPECT_FALSE(vsock.has_error()) << vsock.error();
      EXPECT_NE(vsock.grpc_server_port(), 0u);
      EXPECT_NE(vsock.binary_server_port(), 0u);
      EXPECT_NE(vsock.grpc_server_port(), vsock.binary_server_port());
      auto again = enable_vsock();
      EXPECT_EQ(again.grpc_server_port(), vsock.grpc_server_port());
      EXPECT_EQ(again.binary_server_port(), vsock.binary_server_port());
    } else {
      EXPECT_TRUE(vsock.has_error());
      EXPECT_EQ(vsock.grpc_server_port(), 0u);
      EXPECT_NE(vsock.error().find("AF_VSOCK"), std::string::npos) << vsock.error();
    }
  }
  // The standard streams have ended: the agent shuts down.
  EXPECT_EQ(agent.WaitFor(10s), 0) << agent.Log();
}

}  // namespace
