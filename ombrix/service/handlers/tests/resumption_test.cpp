// The handler frame and the caching layer in a serving agent, driven by a gRPC C++ client through a
// loopback proxy that cuts connections: retried unary calls, tracked streams resumed after a cut
// with nothing lost or repeated, the producer's pause, the bounds of the cache, and the refusals.

#include <future>

#include "cutting_proxy.h"
#include "session_calls.h"

namespace {

using namespace testing_support;
using ombrix_grpc::OmbrixGrpc;

std::string FramedAgentPath() { return TestAgentPath().substr(0, TestAgentPath().rfind('/')) + "/ombrix_framed_test_agent"; }

class FramedAgent : public AgentOnPort {
 public:
  explicit FramedAgent(const std::vector<std::string>& args = {}) : AgentOnPort(FramedAgentPath(), args) {}
};

std::int64_t Pulled(OmbrixGrpc::Stub& stub) {
  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  ombrix_grpc::GetProcessInfoResponse response;
  EXPECT_TRUE(stub.GetProcessInfo(&context, {}, &response).ok());
  return response.process().pid();
}

TEST(Resumption, ConcurrentCallsWithOneIdRunTheBodyOnce) {
  FramedAgent agent;
  auto stub = StubTo(agent.port());
  auto first = std::async(std::launch::async, [&] { return CallTest(*stub, 41, "first", 400); });
  auto second = std::async(std::launch::async, [&] { return CallTest(*stub, 41, "second", 400); });
  auto a = first.get();
  auto b = second.get();
  // Two runs would echo their own texts; one run gives both calls its answer.
  EXPECT_EQ(a.response_data(), b.response_data());
  EXPECT_EQ(a.request_received_at(), b.request_received_at());
  EXPECT_EQ(CallTest(*stub, 41, "third").response_data(), a.response_data());
  // Without a request id, or with one that is not a number, every call runs.
  EXPECT_EQ(CallTest(*stub, std::nullopt, "x").response_data(), "x");
  grpc::ClientContext context;
  Prepare(context, std::nullopt, {{"x-request-id", "42a"}});
  ombrix_grpc::TestRequest request;
  request.set_request_data("y");
  ombrix_grpc::TestResponse response;
  EXPECT_TRUE(stub->Test(&context, request, &response).ok());
  EXPECT_EQ(response.response_data(), "y");
}

TEST(Resumption, ACallWhoseClientWentAwayRunsOnAndIsStored) {
  FramedAgent agent;
  auto stub = StubTo(agent.port());
  {
    grpc::ClientContext context;
    Prepare(context, 61);
    ombrix_grpc::TestRequest request;
    request.set_request_data("first");
    request.set_delay_ms(600);
    ombrix_grpc::TestResponse response;
    auto call = std::async(std::launch::async, [&] { return stub->Test(&context, request, &response); });
    // The client goes away only once the body runs; before that a retry would start its own.
    ASSERT_TRUE(agent.process().AwaitLog("test body started: first")) << agent.Log();
    context.TryCancel();
    EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED);
  }
  // The retry joins the computation that the first call started, or takes its stored answer.
  EXPECT_EQ(CallTest(*stub, 61, "second").response_data(), "first");
  EXPECT_EQ(agent.Log().find("test body started: second"), std::string::npos) << "the retry ran the body again";
}

TEST(Resumption, AnIdReusedByAnotherMethodGetsItsOwnAnswer) {
  FramedAgent agent;
  auto stub = StubTo(agent.port());
  CallTest(*stub, 7, "test answer");
  auto status = CloseClientStream(*stub, 7, 12345, 0);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "No client stream state for request 12345");
}

TEST(Resumption, TheCacheEvictsAtItsBound) {
  FramedAgent agent({"--max-entries", "8"});
  auto stub = StubTo(agent.port());
  for (std::uint64_t id = 1; id <= 8; ++id) CallTest(*stub, id, "v" + std::to_string(id));
  CallTest(*stub, 9, "v9");
  EXPECT_EQ(CallTest(*stub, 1, "again").response_data(), "again");  // the oldest went
  EXPECT_EQ(CallTest(*stub, 8, "again").response_data(), "v8");
  EXPECT_EQ(CallTest(*stub, 9, "again").response_data(), "v9");
}

// Reads a ListDirectory stream, acknowledging every 500 messages, until it ends, fails or `stop_after`
// messages arrived; appends the names.
grpc::Status ReadListing(OmbrixGrpc::Stub& stub, std::uint64_t id, std::optional<std::uint64_t> resume_from,
                         std::vector<std::string>& names, std::size_t stop_after, const std::function<void()>& at_stop) {
  grpc::ClientContext context;
  std::vector<std::pair<std::string, std::string>> headers;
  if (resume_from) headers.emplace_back("x-stream-resume-from", std::to_string(*resume_from));
  Prepare(context, id, headers);
  ombrix_grpc::ListDirectoryRequest request;
  request.mutable_path()->set_path("count:5000");
  auto reader = stub.ListDirectory(&context, request);
  ombrix_grpc::DirectoryListing listing;
  std::size_t read = 0;
  while (reader->Read(&listing)) {
    names.push_back(listing.names(0));
    if (names.size() % 500 == 0) Acknowledge(stub, id, names.size());
    if (++read == stop_after) at_stop();
  }
  return reader->Finish();
}

TEST(Resumption, ACutStreamResumesWithNothingLostOrRepeated) {
  FramedAgent agent;
  CuttingProxy proxy(agent.port());
  auto stub = StubTo(proxy.port());
  std::vector<std::string> names;
  auto cut = ReadListing(*stub, 77, std::nullopt, names, 700, [&] { proxy.CutAll(); });
  EXPECT_FALSE(cut.ok());
  ASSERT_GE(names.size(), 700u);
  ASSERT_LT(names.size(), 5000u);
  auto resumed = ReadListing(*stub, 77, names.size(), names, 0, [] {});
  EXPECT_TRUE(resumed.ok()) << resumed.error_message();
  ASSERT_EQ(names.size(), 5000u);
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_EQ(names[i], std::to_string(i));
  EXPECT_EQ(Acknowledge(*stub, 77, 5000, true).s2c_total_messages(), 5000u);
  // The tracking ended: a resume finds nothing, a fresh call starts again from 0.
  std::vector<std::string> gone;
  auto refused = ReadListing(*stub, 77, 10, gone, 0, [] {});
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "Stream state not found for resumption");
  EXPECT_GE(proxy.connections_accepted(), 2);
}

TEST(Resumption, TheProducerPausesAt1500UnacknowledgedMessages) {
  FramedAgent agent;
  auto stub = StubTo(agent.port());
  grpc::ClientContext context;
  Prepare(context, 5);
  ombrix_grpc::ListDirectoryRequest request;
  request.mutable_path()->set_path("count:5000");
  auto reader = stub->ListDirectory(&context, request);
  ombrix_grpc::DirectoryListing listing;
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(reader->Read(&listing));
  EXPECT_EQ(Pulled(*stub), 1500);
  Acknowledge(*stub, 5, 1000);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(reader->Read(&listing));
  EXPECT_EQ(listing.names(0), "2499");
  EXPECT_EQ(Pulled(*stub), 2500);
  context.TryCancel();
}

TEST(Resumption, RefusedResumptions) {
  FramedAgent agent;
  auto stub = StubTo(agent.port());
  std::vector<std::string> names;
  ASSERT_TRUE(ReadListing(*stub, 3, std::nullopt, names, 0, [] {}).ok());
  struct Case {
    std::string resume_from;
    grpc::StatusCode code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"abc", grpc::StatusCode::INVALID_ARGUMENT, "x-stream-resume-from must be a valid u64"},
           {"6000", grpc::StatusCode::OUT_OF_RANGE, "Resume position 6000 is past the 5000 messages produced"},
       }) {
    grpc::ClientContext context;
    Prepare(context, 3, {{"x-stream-resume-from", c.resume_from}});
    ombrix_grpc::ListDirectoryRequest request;
    auto reader = stub->ListDirectory(&context, request);
    ombrix_grpc::DirectoryListing listing;
    EXPECT_FALSE(reader->Read(&listing));
    auto status = reader->Finish();
    EXPECT_EQ(status.error_code(), c.code) << c.resume_from;
    EXPECT_EQ(status.error_message(), c.message);
  }
  // A fresh call under the live id; a resume of that listing as another method's stream.
  std::vector<std::string> again;
  auto fresh = ReadListing(*stub, 3, std::nullopt, again, 0, [] {});
  EXPECT_EQ(fresh.error_message(), "Stream state already exists for a fresh call");
  grpc::ClientContext context;
  Prepare(context, 3, {{"x-stream-resume-from", "5000"}});
  auto process = stub->StartProcess(&context);
  ombrix_grpc::MessageFromProcess answer;
  EXPECT_FALSE(process->Read(&answer));
  auto mismatch = process->Finish();
  EXPECT_EQ(mismatch.error_code(), grpc::StatusCode::INTERNAL);
}

// Sends Stdin messages from..to-1 on `stream`, then reads answers into `codes` until the stream
// ends or fails or `cut_after` answers arrived in this call.
void SendNumbers(grpc::ClientReaderWriter<ombrix_grpc::MessageToProcess, ombrix_grpc::MessageFromProcess>& stream,
                 int from, int to) {
  for (int i = from; i < to; ++i) {
    ombrix_grpc::MessageToProcess message;
    message.set_stdin(std::to_string(i));
    if (!stream.Write(message)) return;
  }
}

// With `x-resume-opener` the resumed call's first message repeats the one that opened the call: it
// is read and dropped, so its number never comes back.
TEST(Resumption, ACutBidirectionalCallResumesBothDirections) {
  for (bool opener : {false, true}) {
    SCOPED_TRACE(opener ? "with the opener repeated" : "without an opener");
    const std::uint64_t id = opener ? 89 : 88;
    FramedAgent agent;
    CuttingProxy proxy(agent.port());
    auto stub = StubTo(proxy.port());
    std::vector<int> codes;
    {
      grpc::ClientContext context;
      Prepare(context, id);
      auto stream = stub->StartProcess(&context);
      SendNumbers(*stream, 0, 200);
      ombrix_grpc::MessageFromProcess answer;
      while (codes.size() < 100 && stream->Read(&answer)) codes.push_back(answer.exitstatus().code());
      proxy.CutAll();
      while (stream->Read(&answer)) codes.push_back(answer.exitstatus().code());
      EXPECT_FALSE(stream->Finish().ok());
    }
    grpc::ClientContext context;
    std::vector<std::pair<std::string, std::string>> headers{{"x-stream-resume-from", std::to_string(codes.size())}};
    if (opener) headers.emplace_back("x-resume-opener", "");
    Prepare(context, id, headers);
    auto stream = stub->StartProcess(&context);
    if (opener) SendNumbers(*stream, 999, 1000);
    stream->WaitForInitialMetadata();
    auto header = context.GetServerInitialMetadata().find("x-client-stream-resume-from");
    ASSERT_NE(header, context.GetServerInitialMetadata().end());
    int delivered = std::stoi(std::string(header->second.data(), header->second.size()));
    ASSERT_LE(delivered, 200);
    ASSERT_GE(static_cast<std::size_t>(delivered), codes.size());
    SendNumbers(*stream, delivered, 300);
    EXPECT_TRUE(CloseClientStream(*stub, 1001, id, 300).ok());
    ombrix_grpc::MessageFromProcess answer;
    while (stream->Read(&answer)) codes.push_back(answer.exitstatus().code());
    EXPECT_TRUE(stream->Finish().ok());
    ASSERT_EQ(codes.size(), 300u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(codes[static_cast<std::size_t>(i)], i);
    auto final_ack = Acknowledge(*stub, id, 300, true);
    EXPECT_EQ(final_ack.s2c_total_messages(), 300u);
    EXPECT_EQ(final_ack.client_stream_acknowledged_up_to(), 0u);
  }
}

}  // namespace
