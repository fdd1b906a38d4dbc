// The `ombrix` program itself serving: until the method handlers are bound, every one of the 61
// methods and every other path answers UNIMPLEMENTED, on every transport.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "ombrix/service/method_table.h"
#include "raw_h2_client.h"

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
  for (const auto& method : ombrix::service::kMethods) paths.push_back(std::string(ombrix::service::kServicePrefix) + std::string(method.name));
  paths.push_back("/ombrix_grpc.OmbrixGrpc/NoSuchMethod");
  paths.push_back("/grpc.health.v1.Health/Check");
  for (const auto& path : paths) {
    auto response = client->Call(path, Frame(""));
    EXPECT_EQ(response.GrpcStatus(), "12") << path;
    EXPECT_TRUE(response.body.empty()) << path;
  }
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
    EXPECT_EQ(client.Call("/ombrix_grpc.OmbrixGrpc/OmbrixInfo", Frame("")).GrpcStatus(), "12") << agent.Log();
  }
  EXPECT_EQ(agent.WaitFor(10s), 0) << agent.Log();
}

}  // namespace
