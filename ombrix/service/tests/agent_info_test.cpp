// OmbrixInfo in the `ombrix` program, over loopback TCP with a gRPC C++ client: the agent's pid, user,
// build and executable, and one answer per request id.

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "agent_process.h"
#include "ombrix.grpc.pb.h"

namespace {

using namespace testing_support;

ombrix_grpc::OmbrixInfoResponse Info(ombrix_grpc::OmbrixGrpc::Stub& stub, std::optional<std::string> id) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  if (id) context.AddMetadata("x-request-id", *id);
  ombrix_grpc::OmbrixInfoResponse info;
  auto status = stub.OmbrixInfo(&context, google::protobuf::Empty(), &info);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return info;
}

TEST(AgentInfo, TheRunningAgentDescribed) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  AgentProcess agent({"grpc-server", "--address", "127.0.0.1", "--json-output"}, in[0], out[1], OmbrixProgramPath());
  ::close(in[0]);
  ::close(out[1]);
  int port = -1;
  std::string version;
  std::int64_t pid = -1;
  for (int line = 0; line < 3 && port < 0; ++line) {
    std::string text = ReadLine(out[0]);
    if (text.rfind("~SELF-CHECK:", 0) == 0) {
      auto check = nlohmann::json::parse(text.substr(12));
      version = check.at("ombrix_version").get<std::string>();
      pid = check.at("pid").get<std::int64_t>();
    }
    if (text.rfind("~OUTPUT: ", 0) == 0) port = nlohmann::json::parse(text.substr(9)).at("remote_port").get<int>();
  }
  ASSERT_GT(port, 0) << agent.Log();
  auto stub = ombrix_grpc::OmbrixGrpc::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  auto info = Info(*stub, std::nullopt);
  EXPECT_EQ(info.pid().pid(), pid);
  EXPECT_EQ(info.architecture(), "x86_64");
  EXPECT_EQ(info.unix_uid(), ::getuid());
  EXPECT_EQ(info.unix_gid(), ::getgid());
  EXPECT_EQ(info.build_info().version(), version);
  EXPECT_TRUE(std::regex_match(info.build_info().version(),
                               std::regex(R"(\d+\.\d+, built at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}\+00:00)")));
  EXPECT_TRUE(std::regex_match(info.build_info().protocol_hash(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(info.path_to_binary().path(), std::filesystem::canonical(OmbrixProgramPath()).string());
  // One request id, one answer: the retry gets the stored one.
  auto first = Info(*stub, "77");
  auto retry = Info(*stub, "77");
  EXPECT_EQ(first.SerializeAsString(), retry.SerializeAsString());
  ::close(in[1]);
  ::close(out[0]);
}

}  // namespace
