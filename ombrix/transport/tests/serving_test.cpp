// The agent's serving driven from outside: the test agent process, a gRPC C++ client generated from
// the agent's .proto, and a raw HTTP/2 client for what a well-behaved client never sends.

#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent_process.h"
#include "ombrix.grpc.pb.h"
#include "raw_h2_client.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The agent on TCP loopback, its port read from the JSON report.
class TcpAgent {
 public:
  explicit TcpAgent(std::vector<std::string> extra = {}) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    int in[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    std::vector<std::string> args{"--address", "127.0.0.1", "--json-output"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<AgentProcess>(args, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  // Reads the port report (after writing `stdin_bytes`, for the TLS bootstrap).
  int Port(const std::string& stdin_bytes = "") {
    if (!stdin_bytes.empty()) WriteAllTo(stdin_, stdin_bytes);
    std::string line = ReadLine(stdout_);
    const std::string prefix = "~OUTPUT: ";
    if (line.rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "no port report: '" << line << "'\n" << process_->Log();
      return -1;
    }
    return nlohmann::json::parse(line.substr(prefix.size())).at("remote_port").get<int>();
  }
  std::string Target(int port) { return "127.0.0.1:" + std::to_string(port); }
  AgentProcess& process() { return *process_; }
  ~TcpAgent() {
    ::close(stdin_);
    ::close(stdout_);
  }

 private:
  std::unique_ptr<AgentProcess> process_;
  int stdin_ = -1;
  int stdout_ = -1;
};

std::unique_ptr<ombrix_grpc::OmbrixGrpc::Stub> StubFor(const std::shared_ptr<grpc::Channel>& channel) {
  return ombrix_grpc::OmbrixGrpc::NewStub(channel);
}

grpc::Status CallTest(ombrix_grpc::OmbrixGrpc::Stub& stub, const std::string& data, ombrix_grpc::TestResponse* out,
                      std::chrono::milliseconds deadline = 10s) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  ombrix_grpc::TestRequest request;
  request.set_request_data(data);
  return stub.Test(&context, request, out);
}

class TcpServing : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = agent_.Port();
    ASSERT_GT(port_, 0);
    channel_ = grpc::CreateChannel(agent_.Target(port_), grpc::InsecureChannelCredentials());
    stub_ = StubFor(channel_);
  }
  TcpAgent agent_;
  int port_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<ombrix_grpc::OmbrixGrpc::Stub> stub_;
};

TEST_F(TcpServing, UnaryCallIsAnsweredAndMetadataTravelsBothWays) {
  grpc::ClientContext context;
  context.AddMetadata("x-request-id", "42");
  ombrix_grpc::TestRequest request;
  request.set_request_data("hello");
  ombrix_grpc::TestResponse response;
  grpc::Status status = stub_->Test(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message() << agent_.process().Log();
  EXPECT_EQ(response.response_data(), "hello");
  auto echoed = context.GetServerInitialMetadata().find("x-request-id");
  ASSERT_NE(echoed, context.GetServerInitialMetadata().end());
  EXPECT_EQ(std::string(echoed->second.data(), echoed->second.size()), "42");
}

TEST_F(TcpServing, StatusOfTheOperationReachesTheClientUnchanged) {
  ombrix_grpc::TestResponse response;
  grpc::Status status = CallTest(*stub_, "deny", &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "denied");
}

TEST_F(TcpServing, MethodsWithoutHandlersAndUnknownPathsAnswerUnimplemented) {
  grpc::GenericStub generic(channel_);
  for (const std::string path : {"/ombrix_grpc.OmbrixGrpc/Stat", "/ombrix_grpc.OmbrixGrpc/test",
                                 "/ombrix_grpc.OmbrixGrpc/Test/", "/ombrix_grpc.OmbrixGrpc/", "/other.Service/Test"}) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::ByteBuffer request, response;
    grpc::Slice empty("");
    request = grpc::ByteBuffer(&empty, 1);
    std::atomic<bool> done = false;
    grpc::Status result;
    generic.UnaryCall(&context, path, grpc::StubOptions(), &request, &response, [&](grpc::Status status) {
      result = status;
      done = true;
    });
    while (!done) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(result.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
  }
}

TEST_F(TcpServing, ServerStreamingDeliversItemsThenTheFinalStatus) {
  struct Case {
    std::string path;
    int items;
    grpc::StatusCode code;
  };
  for (const Case& c : {Case{"count:3", 3, grpc::StatusCode::OK}, Case{"count:0", 0, grpc::StatusCode::OK},
                        Case{"fail-after:2", 2, grpc::StatusCode::PERMISSION_DENIED}}) {
    grpc::ClientContext context;
    ombrix_grpc::ListDirectoryRequest request;
    request.mutable_path()->set_path(c.path);
    auto reader = stub_->ListDirectory(&context, request);
    ombrix_grpc::DirectoryListing item;
    int received = 0;
    while (reader->Read(&item)) {
      EXPECT_EQ(item.names(0), std::to_string(received));
      ++received;
    }
    EXPECT_EQ(received, c.items) << c.path;
    EXPECT_EQ(reader->Finish().error_code(), c.code) << c.path;
  }
}

TEST_F(TcpServing, BidirectionalCallAnswersWhileTheClientStillSends) {
  grpc::ClientContext context;
  auto stream = stub_->StartProcess(&context);
  for (int length : {1, 5, 70000}) {
    ombrix_grpc::MessageToProcess message;
    message.set_stdin(std::string(static_cast<std::size_t>(length), 'x'));
    ASSERT_TRUE(stream->Write(message));
    ombrix_grpc::MessageFromProcess answer;
    ASSERT_TRUE(stream->Read(&answer));
    EXPECT_EQ(answer.exitstatus().code(), length);
  }
  stream->WritesDone();
  ombrix_grpc::MessageFromProcess extra;
  EXPECT_FALSE(stream->Read(&extra));
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(TcpServing, AThousandConcurrentUnaryCallsAllSucceed) {
  constexpr int kCalls = 1000;
  grpc::CompletionQueue queue;
  struct Call {
    grpc::ClientContext context;
    ombrix_grpc::TestResponse response;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<ombrix_grpc::TestResponse>> reader;
  };
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto call = std::make_unique<Call>();
    call->context.set_deadline(std::chrono::system_clock::now() + 30s);
    ombrix_grpc::TestRequest request;
    request.set_request_data(std::to_string(i));
    request.set_delay_ms(50);  // keeps them all in progress at once
    call->reader = stub_->AsyncTest(&call->context, request, &queue);
    call->reader->Finish(&call->response, &call->status, call.get());
    calls.push_back(std::move(call));
  }
  int ok = 0;
  for (int i = 0; i < kCalls; ++i) {
    void* tag;
    bool fine;
    ASSERT_TRUE(queue.Next(&tag, &fine));
    auto* call = static_cast<Call*>(tag);
    if (call->status.ok()) ++ok;
  }
  EXPECT_EQ(ok, kCalls);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(calls[i]->response.response_data(), std::to_string(i));
}

TEST_F(TcpServing, PlainClientsLeavingDoNotStopTheAgent) {
  {
    auto channel = grpc::CreateChannel(agent_.Target(port_), grpc::InsecureChannelCredentials());
    auto stub = StubFor(channel);
    ombrix_grpc::TestResponse response;
    ASSERT_TRUE(CallTest(*stub, "a", &response).ok());
  }
  channel_.reset();
  stub_.reset();
  EXPECT_FALSE(agent_.process().WaitFor(300ms).has_value());
  auto stub = StubFor(grpc::CreateChannel(agent_.Target(port_), grpc::InsecureChannelCredentials()));
  ombrix_grpc::TestResponse response;
  EXPECT_TRUE(CallTest(*stub, "b", &response).ok());
}

TEST_F(TcpServing, SigtermDrainsAndEnds) {
  ombrix_grpc::TestResponse response;
  ASSERT_TRUE(CallTest(*stub_, "a", &response).ok());
  agent_.process().Terminate();
  EXPECT_EQ(agent_.process().WaitFor(10s), 0) << agent_.process().Log();
}

}  // namespace
