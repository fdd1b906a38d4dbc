// The agent's serving driven from outside: the test agent process, a gRPC C++ client generated from
// the agent's .proto, and a raw HTTP/2 client for what a well-behaved client never sends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <linux/vm_sockets.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent_process.h"
#include "ombrix.grpc.pb.h"
#include "raw_h2_client.h"
#include "test_certs.h"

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

// Logged at debug level by the agent as the last step before it releases a connection.
constexpr char kConnectionClosed[] = "connection closed";

class TcpServing : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = agent_.Port();
    ASSERT_GT(port_, 0);
    channel_ = grpc::CreateChannel(agent_.Target(port_), grpc::InsecureChannelCredentials());
    stub_ = StubFor(channel_);
  }
  TcpAgent agent_{{"--debug-log"}};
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
    std::promise<grpc::Status> result;
    generic.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                      [&](grpc::Status status) { result.set_value(status); });
    EXPECT_EQ(result.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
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

// Thousands of items of about 1 KiB: one write gathers more pieces than the system takes in one call.
TEST_F(TcpServing, ManyKibItemsArriveWholeAndInOrder) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  ombrix_grpc::ListDirectoryRequest request;
  constexpr int kItems = 5000;
  request.mutable_path()->set_path("kib:" + std::to_string(kItems));
  auto reader = stub_->ListDirectory(&context, request);
  ombrix_grpc::DirectoryListing item;
  int received = 0;
  while (reader->Read(&item)) {
    const std::string expected(1024 + received % 50, static_cast<char>('a' + received % 26));
    if (item.names(0) != expected) {
      ADD_FAILURE() << "item " << received << " differs";
      break;
    }
    ++received;
  }
  EXPECT_EQ(received, kItems);
  EXPECT_TRUE(reader->Finish().ok());
}

// Items of 1 MiB fill more than one write: the streams of one connection wait for the next write in
// turn, and every item still arrives whole.
TEST_F(TcpServing, LargeItemsOfConcurrentStreamsArriveWhole) {
  auto read_big = [this](std::string* failure) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    ombrix_grpc::ListDirectoryRequest request;
    request.mutable_path()->set_path("big:3");
    auto reader = stub_->ListDirectory(&context, request);
    ombrix_grpc::DirectoryListing item;
    int received = 0;
    while (reader->Read(&item)) {
      if (item.names(0) != std::string(1 << 20, static_cast<char>('a' + received)))
        *failure = "item " + std::to_string(received) + " differs";
      ++received;
    }
    grpc::Status status = reader->Finish();
    if (!status.ok()) *failure = status.error_message();
    if (received != 3) *failure = std::to_string(received) + " items";
  };
  std::string failures[2];
  std::vector<std::thread> readers;
  for (auto& failure : failures) readers.emplace_back(read_big, &failure);
  for (auto& reader : readers) reader.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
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
  // The client's connection released, the agent still serves.
  ASSERT_TRUE(agent_.process().AwaitLog(kConnectionClosed)) << agent_.process().Log();
  auto stub = StubFor(grpc::CreateChannel(agent_.Target(port_), grpc::InsecureChannelCredentials()));
  ombrix_grpc::TestResponse response;
  EXPECT_TRUE(CallTest(*stub, "b", &response).ok());
}

// The drain waits for the client to answer its PING. An idle gRPC channel reads its connection only
// while something polls it, else only at its backup poll every five seconds: watching the channel's
// state keeps it reading, and the state leaves READY at the agent's first GOAWAY, read together with
// that PING. From there the agent needs nothing more of the client to end.
TEST_F(TcpServing, SigtermDrainsAndEnds) {
  ombrix_grpc::TestResponse response;
  ASSERT_TRUE(CallTest(*stub_, "a", &response).ok());
  ASSERT_EQ(channel_->GetState(false), GRPC_CHANNEL_READY);
  agent_.process().Terminate();
  EXPECT_TRUE(channel_->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 20s))
      << "no GOAWAY reached the client\n" << agent_.process().Log();
  EXPECT_EQ(agent_.process().WaitFor(20s), 0) << agent_.process().Log();
  // A stalled drain ends too, at the server's drain time limit, which says so.
  EXPECT_EQ(agent_.process().Log().find("drain time limit"), std::string::npos) << agent_.process().Log();
  if (getenv("OMBRIX_TEST_TRACE")) std::cerr << agent_.process().Log();
}

}  // namespace

namespace {

// What a gRPC client library never sends, through a raw HTTP/2 connection.
class RawServing : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = agent_.Port();
    ASSERT_GT(port_, 0);
  }
  std::unique_ptr<RawH2Client> Connect() {
    int fd = ConnectLoopback(port_);
    EXPECT_GE(fd, 0);
    return std::make_unique<RawH2Client>(fd);
  }
  std::string TestRequest(const std::string& data) {
    ombrix_grpc::TestRequest request;
    request.set_request_data(data);
    return request.SerializeAsString();
  }
  TcpAgent agent_{{"--debug-log"}};
  int port_ = -1;
};

constexpr char kTestPath[] = "/ombrix_grpc.OmbrixGrpc/Test";

TEST_F(RawServing, BadFramesGetTheirStatusAndText) {
  const std::string good = TestRequest("x");
  struct Case {
    std::string name;
    std::string body;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"compressed flag", Frame(good, 1), "13",
       "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {"flag 2", Frame(good, 2), "13",
       "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), while sending "
       "request"},
      {"no message", "", "13", "Missing request message."},
      {"truncated header", Frame(good).substr(0, 3), "13", "Unexpected EOF decoding stream."},
      {"truncated payload", Frame(good).substr(0, 7), "13", "Unexpected EOF decoding stream."},
      // Only the header of an oversize frame is sent: the agent must refuse before waiting for the payload.
      {"oversize", FrameHeader(4194305), "11",
       "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
      {"bad second frame", Frame(good) + Frame("\xff\xff"), "13", ""},
  };
  auto client = Connect();
  for (const auto& c : cases) {
    auto response = client->Call(kTestPath, c.body);
    ASSERT_TRUE(response.closed) << c.name;
    EXPECT_EQ(*response.Header(":status"), "200") << c.name;
    EXPECT_EQ(response.GrpcStatus(), c.status) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(response.GrpcMessage(), c.message) << c.name;
    }
    EXPECT_TRUE(response.body.empty()) << c.name;
  }
}

TEST_F(RawServing, AMessageOfExactlyTheLimitIsServed) {
  auto client = Connect();
  // request_data (field 1, length-delimited) sized so that the whole message is 4194304 bytes.
  std::string data(4194304 - 1 - 4, 'd');
  std::string message = TestRequest(data);
  ASSERT_EQ(message.size(), 4194304u);
  auto response = client->Call(kTestPath, Frame(message), {}, 30s);
  EXPECT_EQ(response.GrpcStatus(), "0");
  EXPECT_EQ(response.body.size(), 5 + message.size() - 0);
}

// Large and small requests in turn on one connection: the connection's read buffer grows for the
// large ones and shrinks after them, and every answer still echoes its own request whole.
TEST_F(RawServing, LargeAndSmallRequestsInTurnOnOneConnectionAreEachAnsweredWhole) {
  auto client = Connect();
  const std::vector<std::size_t> sizes = {1 << 20, 7, 300000, 1, 65536, 4095, 1 << 20, 3};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string data(sizes[i], static_cast<char>('a' + i));
    const std::string message = TestRequest(data);
    auto response = client->Call(kTestPath, Frame(message), {}, 30s);
    ASSERT_EQ(response.GrpcStatus(), "0") << "request " << i;
    ombrix_grpc::TestResponse answer;
    ASSERT_GE(response.body.size(), 5u) << "request " << i;
    ASSERT_TRUE(answer.ParseFromString(response.body.substr(5))) << "request " << i;
    EXPECT_TRUE(answer.response_data() == data) << "request " << i << ": " << answer.response_data().size() << " bytes";
  }
}

// Requests that reach the agent in one write are answered together, each on its own stream: an
// early refusal, answers of several DATA frames and one-frame answers side by side keep their own
// bodies and statuses.
TEST_F(RawServing, RequestsSentInOneWriteAreEachAnsweredOnTheirOwnStream) {
  struct Case {
    std::string body;
    std::string status;
    std::string data;  // echoed back when the status is 0
  };
  const std::vector<Case> cases = {
      {Frame(TestRequest("first")), "0", "first"},
      {Frame(TestRequest("x")).substr(0, 7), "13", ""},
      {Frame(TestRequest(std::string(100000, 'b'))), "0", std::string(100000, 'b')},
      {FrameHeader(4194305), "11", ""},
      {Frame(TestRequest("")), "0", ""},
      {Frame(TestRequest(std::string(16384, 'c'))), "0", std::string(16384, 'c')},
      {"", "13", ""},
      {Frame(TestRequest("last")), "0", "last"},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) bodies.push_back(c.body);
  auto client = Connect();
  // A first call settles the settings, so that the batch goes out whole.
  ASSERT_EQ(client->Call(kTestPath, Frame(TestRequest("settle"))).GrpcStatus(), "0");
  const auto responses = client->CallTogether(kTestPath, bodies);
  ASSERT_EQ(responses.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& response = responses[i];
    ASSERT_TRUE(response.closed) << "request " << i;
    EXPECT_EQ(response.reset_code, 0u) << "request " << i;
    EXPECT_EQ(response.GrpcStatus(), cases[i].status) << "request " << i;
    if (cases[i].status != "0") {
      EXPECT_TRUE(response.body.empty()) << "request " << i;
      continue;
    }
    ombrix_grpc::TestResponse answer;
    ASSERT_GE(response.body.size(), 5u) << "request " << i;
    ASSERT_TRUE(answer.ParseFromString(response.body.substr(5))) << "request " << i;
    EXPECT_TRUE(answer.response_data() == cases[i].data) << "request " << i << ": " << answer.response_data().size();
  }
  EXPECT_FALSE(client->connection_closed());
}

// Header fields of every size, from empty to tens of KiB, reach the call whole and come back whole
// in its answer: one at a time, where each call takes again what the last one freed, and all in
// one write, where they are held at once.
TEST_F(RawServing, HeaderValuesOfEverySizeTravelWholeBothWays) {
  const std::vector<std::size_t> sizes = {0, 1, 31, 32, 47, 48, 49, 100, 1007, 1008, 1009, 4000, 16384, 60000, 2};
  std::vector<std::string> values;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string value(sizes[i], ' ');
    for (std::size_t j = 0; j < value.size(); ++j) value[j] = static_cast<char>('a' + (i + j) % 26);
    values.push_back(std::move(value));
  }
  auto check = [&](const RawResponse& response, std::size_t i) {
    ASSERT_EQ(response.GrpcStatus(), "0") << "size " << sizes[i];
    const std::string* echoed = response.Header("x-request-id");
    ASSERT_NE(echoed, nullptr) << "size " << sizes[i];
    EXPECT_TRUE(*echoed == values[i]) << "size " << sizes[i] << ": " << echoed->size() << " bytes came back";
  };
  auto client = Connect();
  for (std::size_t i = 0; i < values.size(); ++i)
    check(client->Call(kTestPath, Frame(TestRequest("one")), {{"x-request-id", values[i]}}), i);
  std::vector<std::string> bodies(values.size(), Frame(TestRequest("together")));
  std::vector<Fields> extras;
  for (const auto& value : values) extras.push_back({{"x-request-id", value}});
  const auto responses = client->CallTogether(kTestPath, bodies, 10s, extras);
  ASSERT_EQ(responses.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) check(responses[i], i);
}

// A client that ends its side of the connection right after its last request (the end may reach
// the agent in the same read as the request) gets its answer, and the agent then closes the
// connection instead of waiting for more: on a fresh connection and on one that served a call.
TEST_F(RawServing, AClientEndingItsSideWithItsLastRequestIsAnsweredAndTheConnectionClosed) {
  for (const bool after_a_call : {false, true}) {
    auto client = Connect();
    if (after_a_call) {
      ASSERT_EQ(client->Call(kTestPath, Frame(TestRequest("first"))).GrpcStatus(), "0");
    }
    const auto response = client->CallThenEnd(kTestPath, Frame(TestRequest("last")));
    ASSERT_TRUE(response.closed) << "after a call: " << after_a_call;
    EXPECT_EQ(response.GrpcStatus(), "0") << "after a call: " << after_a_call;
    ombrix_grpc::TestResponse answer;
    ASSERT_GE(response.body.size(), 5u);
    ASSERT_TRUE(answer.ParseFromString(response.body.substr(5)));
    EXPECT_EQ(answer.response_data(), "last");
    EXPECT_TRUE(client->connection_closed()) << "the end of the client's side was missed; after a call: " << after_a_call;
  }
}

// The first message is whole (and held) before the client sends the rest of the body: the answer
// is made of the first message, the later one is only checked.
TEST_F(RawServing, AFirstMessageHeldWhileTheRestOfTheBodyArrivesIsTheOneAnswered) {
  auto client = Connect();
  ASSERT_EQ(client->Call(kTestPath, Frame(TestRequest("settings are exchanged"))).GrpcStatus(), "0");
  // Half the stream window: the agent's window update comes once it has taken all of it.
  const std::string data(524279, 'f');
  ASSERT_EQ(Frame(TestRequest(data)).size(), 524288u);
  auto response = client->CallInTwoParts(kTestPath, Frame(TestRequest(data)), Frame(TestRequest("second")), 30s);
  ASSERT_EQ(response.GrpcStatus(), "0");
  ombrix_grpc::TestResponse answer;
  ASSERT_TRUE(answer.ParseFromString(response.body.substr(5)));
  EXPECT_EQ(answer.response_data(), data);
  auto refused = client->CallInTwoParts(kTestPath, Frame(TestRequest(data)), Frame("\xff\xff"), 30s);
  EXPECT_EQ(refused.GrpcStatus(), "13");
}

TEST_F(RawServing, CompressedRequestsAreRefusedWithTheAcceptedEncoding) {
  auto client = Connect();
  auto refused = client->Call(kTestPath, Frame(TestRequest("x")), {{"grpc-encoding", "gzip"}});
  EXPECT_EQ(refused.GrpcStatus(), "12");
  EXPECT_EQ(refused.GrpcMessage(), "Content is compressed with `gzip` which isn't supported");
  ASSERT_NE(refused.Header("grpc-accept-encoding"), nullptr);
  EXPECT_EQ(*refused.Header("grpc-accept-encoding"), "identity");
  auto identity = client->Call(kTestPath, Frame(TestRequest("x")), {{"grpc-encoding", "identity"}});
  EXPECT_EQ(identity.GrpcStatus(), "0");
}

TEST_F(RawServing, UnknownPathGetsOnePlainHeaderBlockAtOnce) {
  auto client = Connect();
  for (const std::string path : {"/ombrix_grpc.OmbrixGrpc/ombrixInfo", "/", "/ombrix_grpc.OmbrixGrpc/Test/x"}) {
    // The request side stays open: the answer must not wait for the body.
    auto response = client->CallOpen(path, "data that is never read", {{"grpc-encoding", "gzip"}});
    ASSERT_TRUE(response.remote_ended) << path;
    EXPECT_EQ(*response.Header(":status"), "200");
    EXPECT_EQ(*response.Header("grpc-status"), "12");
    EXPECT_EQ(*response.Header("content-type"), "application/grpc");
    EXPECT_EQ(response.Header("grpc-message"), nullptr);
    EXPECT_EQ(response.Header("grpc-accept-encoding"), nullptr);
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(response.trailers.empty());
  }
}

TEST_F(RawServing, QueryIsNotPartOfThePathAndSuccessHeadersKeepTheirOwnStatus) {
  auto client = Connect();
  auto response = client->Call(std::string(kTestPath) + "?x=1", Frame(TestRequest("q")));
  EXPECT_EQ(*response.Header("content-type"), "application/grpc");
  // The handler's metadata carries grpc-status 5, which must not reach the headers or trailers.
  EXPECT_EQ(response.Header("grpc-status"), nullptr);
  EXPECT_EQ(response.GrpcStatus(), "0");
  ombrix_grpc::TestResponse answer;
  ASSERT_GE(response.body.size(), 5u);
  ASSERT_TRUE(answer.ParseFromString(response.body.substr(5)));
  EXPECT_EQ(answer.response_data(), "q");
}

TEST_F(RawServing, GrpcTimeoutCancelsASlowCall) {
  auto client = Connect();
  ombrix_grpc::TestRequest request;
  request.set_request_data("slow");
  request.set_delay_ms(3000);
  auto response = client->Call(kTestPath, Frame(request.SerializeAsString()), {{"grpc-timeout", "100m"}});
  EXPECT_EQ(response.GrpcStatus(), "1");
  EXPECT_EQ(response.GrpcMessage(), "Timeout expired");
  // An unparsable value is ignored.
  request.set_delay_ms(10);
  auto ignored = client->Call(kTestPath, Frame(request.SerializeAsString()), {{"grpc-timeout", "soon"}});
  EXPECT_EQ(ignored.GrpcStatus(), "0");
}

// The calls of one connection share one deadline timer: a deadline set after a later one still
// expires first, a call answered before its deadline leaves nothing to expire, and the connection's
// next deadline is kept once the earlier ones are gone.
TEST_F(RawServing, DeadlinesOfCallsOnOneConnectionEachExpireInTheirTurn) {
  struct Case {
    std::string data;
    std::uint32_t delay_ms;
    std::string timeout;  // empty: none sent
    std::string status;
  };
  const std::vector<Case> cases = {
      {"far", 400, "20S", "0"},     // the first deadline set, and the latest
      {"near", 3000, "100m", "1"},  // set after it, due long before it
      {"quick", 0, "50m", "0"},     // answered at once
      {"none", 200, "", "0"},
  };
  std::vector<std::string> bodies;
  std::vector<Fields> extras;
  for (const auto& c : cases) {
    ombrix_grpc::TestRequest request;
    request.set_request_data(c.data);
    request.set_delay_ms(c.delay_ms);
    bodies.push_back(Frame(request.SerializeAsString()));
    extras.push_back(c.timeout.empty() ? Fields{} : Fields{{"grpc-timeout", c.timeout}});
  }
  auto client = Connect();
  ASSERT_EQ(client->Call(kTestPath, Frame(TestRequest("settle"))).GrpcStatus(), "0");
  const auto responses = client->CallTogether(kTestPath, bodies, 10s, extras);
  ASSERT_EQ(responses.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(responses[i].closed) << cases[i].data;
    EXPECT_EQ(responses[i].GrpcStatus(), cases[i].status) << cases[i].data;
    if (cases[i].status == "1") {
      EXPECT_EQ(responses[i].GrpcMessage(), "Timeout expired") << cases[i].data;
      continue;
    }
    ombrix_grpc::TestResponse answer;
    ASSERT_GE(responses[i].body.size(), 5u) << cases[i].data;
    ASSERT_TRUE(answer.ParseFromString(responses[i].body.substr(5))) << cases[i].data;
    EXPECT_EQ(answer.response_data(), cases[i].data);
  }
  ombrix_grpc::TestRequest slow;
  slow.set_request_data("later");
  slow.set_delay_ms(3000);
  auto later = client->Call(kTestPath, Frame(slow.SerializeAsString()), {{"grpc-timeout", "100m"}});
  EXPECT_EQ(later.GrpcStatus(), "1");
  EXPECT_EQ(later.GrpcMessage(), "Timeout expired");
}

TEST_F(RawServing, Http11IsRefusedWithoutAnHttp11Answer) {
  int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  WriteAllTo(fd, "POST /ombrix_grpc.OmbrixGrpc/Test HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  std::string answer = ReadExactly(fd, 4096, 20s);
  // The whole answer is the server's SETTINGS (and a GOAWAY at most); then the connection closed.
  char more;
  EXPECT_EQ(::recv(fd, &more, 1, MSG_DONTWAIT), 0) << "the connection is still open";
  ::close(fd);
  EXPECT_EQ(answer.find("HTTP/1.1"), std::string::npos);
  EXPECT_LT(answer.size(), 200u);
  // The agent goes on serving others.
  auto client = Connect();
  EXPECT_EQ(client->Call(kTestPath, Frame(TestRequest("after"))).GrpcStatus(), "0");
}

TEST_F(RawServing, ClientProtocolErrorsBeyondALimitCloseTheConnectionButResetsDoNot) {
  auto client = Connect();
  // A connection-specific header field is a stream error: the server resets that stream.
  for (int i = 0; i < 1024; ++i) {
    auto response = client->Call(kTestPath, Frame(TestRequest("x")), {{"connection", "close"}});
    ASSERT_NE(response.reset_code, 0u) << i;
    ASSERT_FALSE(client->connection_closed()) << i;
  }
  EXPECT_EQ(client->Call(kTestPath, Frame(TestRequest("still"))).GrpcStatus(), "0");
  client->Call(kTestPath, Frame(TestRequest("x")), {{"connection", "close"}});
  client->Call(kTestPath, Frame(TestRequest("x")), {{"connection", "close"}}, 2s);
  EXPECT_TRUE(client->goaway_received());
  EXPECT_EQ(client->goaway_code(), static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  // Another connection is served as before.
  EXPECT_EQ(Connect()->Call(kTestPath, Frame(TestRequest("other"))).GrpcStatus(), "0");
}

}  // namespace

namespace {

// The agent's standard streams are one end of a socket pair.
class StdioAgent {
 public:
  explicit StdioAgent(std::vector<std::string> args = {}) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    process_ = std::make_unique<AgentProcess>(args, pair[1], pair[1]);
    ::close(pair[1]);
    fd_ = pair[0];
  }
  ~StdioAgent() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  AgentProcess& process() { return *process_; }

 private:
  std::unique_ptr<AgentProcess> process_;
  int fd_ = -1;
};

TEST(StdioServing, OfferChoiceThenGrpcOnTheSameStreamsAndEndOfInputEndsTheAgent) {
  StdioAgent agent;
  EXPECT_EQ(ReadExactly(agent.fd(), 16), "stdio,vsock,tcp|");
  WriteAllTo(agent.fd(), std::string(1, '\0'));
  {
    auto channel = grpc::CreateInsecureChannelFromFd("stdio", agent.Release());
    auto stub = StubFor(channel);
    ombrix_grpc::TestResponse response;
    grpc::Status status = CallTest(*stub, "over stdio", &response);
    ASSERT_TRUE(status.ok()) << status.error_message() << agent.process().Log();
    EXPECT_EQ(response.response_data(), "over stdio");
  }
  // The channel is gone and with it the client's end: the agent shuts down by itself.
  EXPECT_EQ(agent.process().WaitFor(10s), 0) << agent.process().Log();
}

TEST(StdioServing, ExchangeFailuresEndTheAgentWithTheirMessages) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<char> choice;  // nullopt: end of input instead
    std::string logged;
    int status;
  };
  const std::vector<Case> cases = {
      {"out of bounds", {}, '\3', "Failure during initial protocol exchange: Out of bounds: 3", 1},
      {"no choice", {}, std::nullopt,
       "Failure during initial protocol exchange: Protocol choice not received: read 0 bytes from stdin (EOF or closed "
       "pipe)",
       1},
      {"tcp without address", {}, '\2', "TCP server requires a port number", 1},
      {"tls on stdio", {"--use-tls"}, '\0', "TCP TLS was requested for a non-TCP transport", 1},
  };
  for (const auto& c : cases) {
    StdioAgent agent(c.args);
    EXPECT_EQ(ReadExactly(agent.fd(), 16), "stdio,vsock,tcp|") << c.name;
    if (c.choice)
      WriteAllTo(agent.fd(), std::string(1, *c.choice));
    else
      ::shutdown(agent.fd(), SHUT_WR);
    EXPECT_EQ(agent.process().WaitFor(10s), c.status) << c.name;
    EXPECT_NE(agent.process().Log().find(c.logged), std::string::npos) << c.name << "\n" << agent.process().Log();
  }
}

// A connected vsock socket to this machine's own context, or -1 when vsock loopback is unavailable.
int ConnectVsockLocal(unsigned port) {
  int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_vm address{};
  address.svm_family = AF_VSOCK;
  address.svm_cid = VMADDR_CID_LOCAL;
  address.svm_port = port;
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t length = sizeof error;
  if (::poll(&p, 1, 1000) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, 0);
  return fd;
}

TEST(StdioServing, VsockReportsItsPortAndServesGrpcAfterTheSpecialChannel) {
  StdioAgent agent;
  EXPECT_EQ(ReadExactly(agent.fd(), 16), "stdio,vsock,tcp|");
  WriteAllTo(agent.fd(), std::string(1, '\1'));
  std::string report;
  while (report.empty() || report.back() != '|') {
    std::string c = ReadExactly(agent.fd(), 1, 3s);
    if (c.empty()) break;
    report += c;
  }
  if (report.empty()) {
    // No vsock in this kernel: one error, nothing on standard output, and the agent ends.
    EXPECT_EQ(agent.process().WaitFor(10s), 0);
    EXPECT_NE(agent.process().Log().find("Error during creation of a virtual socket listener: "), std::string::npos);
    GTEST_SKIP() << "no vsock on this machine";
  }
  ASSERT_EQ(report.rfind("Port: ", 0), 0u) << report;
  unsigned port = static_cast<unsigned>(std::stoul(report.substr(6, report.size() - 7)));
  int special = ConnectVsockLocal(port);
  if (special < 0) GTEST_SKIP() << "vsock loopback is not available here";
  int grpc_fd = ConnectVsockLocal(port);
  ASSERT_GE(grpc_fd, 0);
  RawH2Client client(grpc_fd);
  ombrix_grpc::TestRequest request;
  request.set_request_data("vsock");
  EXPECT_EQ(client.Call("/ombrix_grpc.OmbrixGrpc/Test", Frame(request.SerializeAsString())).GrpcStatus(), "0");
  ::close(special);
}

TEST(TcpTransport, PlainTcpIsRefusedOnANonLoopbackAddress) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  AgentProcess agent({"--address", "0.0.0.0"}, out[0], out[1]);
  ::close(out[1]);
  EXPECT_NE(agent.WaitFor(10s).value_or(0), 0);
  EXPECT_NE(agent.Log().find("refusing to listen on 0.0.0.0 without TLS"), std::string::npos) << agent.Log();
  EXPECT_EQ(ReadExactly(out[0], 1, 100ms), "");
  ::close(out[0]);
}

TEST(TcpTransport, APortInUseOrAnUnwritableReportStopsTheAgentWithoutServing) {
  // A port that another listener holds.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  std::string taken = std::to_string(ntohs(address.sin_port));
  {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    AgentProcess agent({"--address", "127.0.0.1", "--port", taken}, out[0], out[1]);
    ::close(out[1]);
    EXPECT_EQ(agent.WaitFor(10s), 1) << agent.Log();
    EXPECT_EQ(ReadExactly(out[0], 1, 100ms), "");  // no port report
    ::close(out[0]);
  }
  {
    // Standard output whose reader has gone: the report cannot be written.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    AgentProcess agent({"--address", "127.0.0.1", "--json-output"}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_EQ(agent.WaitFor(10s), 1) << agent.Log();
    ::close(in[1]);
  }
  ::close(holder);
}

TEST(TcpTransport, PortIsReportedAsTwoBigEndianBytesWithoutJson) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  AgentProcess agent({"--address", "127.0.0.1"}, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  std::string bytes = ReadExactly(out[0], 2);
  ASSERT_EQ(bytes.size(), 2u) << agent.Log();
  int port = (static_cast<unsigned char>(bytes[0]) << 8) | static_cast<unsigned char>(bytes[1]);
  EXPECT_EQ(ReadExactly(out[0], 1, 100ms), "");  // nothing after the two bytes
  auto stub = StubFor(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  ombrix_grpc::TestResponse response;
  EXPECT_TRUE(CallTest(*stub, "p", &response).ok());
  ::close(in[1]);
  ::close(out[0]);
}

}  // namespace

namespace {

class TlsServing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(TestPki::Create()); }
  static void TearDownTestSuite() { delete pki_; }

  std::string Bootstrap() const { return pki_->server_pem + pki_->server_key + pki_->ca_pem; }

  static std::shared_ptr<grpc::Channel> Channel(int port, const std::string& cert, const std::string& key) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = pki_->ca_pem;
    options.pem_cert_chain = cert;
    options.pem_private_key = key;
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // The address itself, not a name: the packaged c-ares, which gRPC resolves names with, leaks a little
    // for every name it looks up, which the leak checker reports.
    return grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(port), grpc::SslCredentials(options), args);
  }
  static grpc::Status Call(const std::shared_ptr<grpc::Channel>& channel) {
    ombrix_grpc::TestResponse response;
    return CallTest(*StubFor(channel), "tls", &response, 5s);
  }

  static TestPki* pki_;
};
TestPki* TlsServing::pki_ = nullptr;

TEST_F(TlsServing, OnlyClientsWithACertificateOfTheCaAreServed) {
  TcpAgent agent({"--use-tls", "--no-shutdown-on-disconnect"});
  int port = agent.Port(Bootstrap());
  ASSERT_GT(port, 0);
  EXPECT_EQ(Call(Channel(port, "", "")).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(Call(Channel(port, pki_->stranger_pem, pki_->stranger_key)).error_code(), grpc::StatusCode::UNAVAILABLE);
  // A plain HTTP/2 client is rejected in the handshake too.
  RawH2Client plain(ConnectLoopback(port));
  EXPECT_NE(plain.Call("/ombrix_grpc.OmbrixGrpc/Test", Frame(""), {}, 3s).GrpcStatus(), "0");
  // A client that closes before its handshake is over.
  ::close(ConnectLoopback(port));
  grpc::Status good = Call(Channel(port, pki_->client_pem, pki_->client_key));
  EXPECT_TRUE(good.ok()) << good.error_message() << agent.process().Log();
  EXPECT_NE(agent.process().Log().find("Rejected TCP TLS connection"), std::string::npos);
  EXPECT_TRUE(agent.process().AwaitLog("tls handshake eof"));
  EXPECT_NE(agent.process().Log().find("kind: UnexpectedEof, error: \\\"tls handshake eof"), std::string::npos)
      << agent.process().Log();
}

TEST_F(TlsServing, TheLastClientLeavingEndsTheAgentUnlessAskedNotTo) {
  {
    TcpAgent agent({"--use-tls", "--debug-log"});
    int port = agent.Port(Bootstrap());
    ASSERT_GT(port, 0);
    auto first = Channel(port, pki_->client_pem, pki_->client_key);
    auto second = Channel(port, pki_->client_pem, pki_->client_key);
    ASSERT_TRUE(Call(first).ok()) << "the agent waits for a first client\n" << agent.process().Log();
    ASSERT_TRUE(Call(second).ok());
    first.reset();
    ASSERT_TRUE(agent.process().AwaitLog(kConnectionClosed)) << agent.process().Log();
    EXPECT_TRUE(Call(second).ok()) << "ended while a client remained";
    second.reset();
    EXPECT_EQ(agent.process().WaitFor(10s), 0) << agent.process().Log();
  }
  {
    TcpAgent agent({"--use-tls", "--no-shutdown-on-disconnect", "--debug-log"});
    int port = agent.Port(Bootstrap());
    ASSERT_TRUE(Call(Channel(port, pki_->client_pem, pki_->client_key)).ok());
    ASSERT_TRUE(agent.process().AwaitLog(kConnectionClosed)) << agent.process().Log();
    EXPECT_TRUE(Call(Channel(port, pki_->client_pem, pki_->client_key)).ok());
  }
}

TEST_F(TlsServing, AnUnusableBootstrapStopsBeforeAnyPortIsReported) {
  struct Case {
    std::string name;
    std::string bootstrap;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"key block is a certificate", pki_->server_pem + pki_->server_pem + pki_->ca_pem,
       "Failed to initialize TCP TLS acceptor"},
      {"key of another certificate", pki_->server_pem + pki_->client_key + pki_->ca_pem,
       "Failed to initialize TCP TLS acceptor"},
      {"input ends after two blocks", pki_->server_pem + pki_->server_key, "Failed to read TCP TLS bootstrap from stdin"},
  };
  for (const auto& c : cases) {
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    AgentProcess agent({"--address", "127.0.0.1", "--use-tls", "--json-output"}, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    WriteAllTo(in[1], c.bootstrap);
    ::close(in[1]);
    EXPECT_TRUE(agent.WaitFor(10s).has_value()) << c.name;
    EXPECT_EQ(ReadExactly(out[0], 1, 100ms), "") << c.name;
    EXPECT_NE(agent.Log().find(c.logged), std::string::npos) << c.name << "\n" << agent.Log();
    ::close(out[0]);
  }
}

}  // namespace
