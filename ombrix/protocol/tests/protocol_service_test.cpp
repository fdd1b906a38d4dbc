// The bindings of the service's methods to a handler class, driven over a real HTTP/2 connection:
// the agent's own serving on one end of a socket pair, a raw HTTP/2 client on the other.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "ombrix/protocol/ombrix_service.h"
#include "ombrix/service/method_table.h"
#include "ombrix/service/ombrix_grpc_server.h"
#include "ombrix/transport/byte_stream.h"
#include "ombrix/transport/http2_server.h"
#include "every_operation_parts.h"
#include "raw_h2_client.h"

namespace ombrix::protocol {
namespace {

namespace asio = boost::asio;
using testing_support::Frame;
using testing_support::RawH2Client;
using testing_support::RawResponse;

const std::string kPrefix = "/ombrix_grpc.OmbrixGrpc/";

template <class M>
std::string FrameOf(const M& message) {
  return Frame(Encode(message));
}

// The payloads of the gRPC frames of a response body.
std::vector<std::string> Payloads(const std::string& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at + 5 <= body.size()) {
    std::size_t length = (std::size_t(std::uint8_t(body[at + 1])) << 24) | (std::size_t(std::uint8_t(body[at + 2])) << 16) |
                         (std::size_t(std::uint8_t(body[at + 3])) << 8) | std::size_t(std::uint8_t(body[at + 4]));
    out.push_back(body.substr(at + 5, length));
    at += 5 + length;
  }
  return out;
}

template <class T>
transport::MessageStream<T> StreamOf(std::vector<typename transport::MessageStream<T>::Item> items) {
  auto shared = std::make_shared<std::vector<typename transport::MessageStream<T>::Item>>(std::move(items));
  auto next = std::make_shared<std::size_t>(0);
  return transport::MessageStream<T>(
      [shared, next]() -> asio::awaitable<std::optional<typename transport::MessageStream<T>::Item>> {
        if (*next >= shared->size()) co_return std::nullopt;
        co_return (*shared)[(*next)++];
      });
}

// Serves four methods of the three kinds, one of them with an empty request, and records calls.
struct PartialHandlers {
  std::atomic<int> calls{0};

  UnaryResult<AcknowledgeStreamResponse> acknowledge_stream(transport::Request<AcknowledgeStreamRequest> request) {
    ++calls;
    co_return transport::Response<AcknowledgeStreamResponse>{
        {}, AcknowledgeStreamResponse{request.message.acknowledged_up_to, request.message.request_id}, {}};
  }

  UnaryResult<OmbrixInfoResponse> ombrix_info(transport::Request<Empty>) {
    ++calls;
    OmbrixInfoResponse info;
    info.architecture = "x86_64";
    co_return transport::Response<OmbrixInfoResponse>{{}, info, {}};
  }

  StreamResult<WatchEvent> watch_changes(transport::Request<Empty>) {
    ++calls;
    WatchChange change{static_cast<std::int32_t>(WatchChangeKind::REMOVED), Path{"/w/a"}};
    co_return transport::Response<transport::MessageStream<WatchEvent>>{
        {},
        StreamOf<WatchEvent>({WatchEvent{WatchEvent::Change{change}}, WatchEvent{WatchEvent::Error{"lost"}},
                              transport::Status(transport::StatusCode::kAborted, "watcher gone")}),
        {}};
  }

  // Echoes what the request stream held, message or status, as one stdin chunk per element.
  StreamResult<ExternalCliStdin> attach_to_external_cli(RequestStream<MessageToExternalCli> request) {
    ++calls;
    std::vector<transport::MessageStream<ExternalCliStdin>::Item> seen;
    while (auto item = co_await request.message.Next()) {
      std::string text = item->index() == 0 ? TextOf(std::get<0>(*item)) : std::get<1>(*item).message;
      seen.emplace_back(ExternalCliStdin{ExternalCliStdin::Stdin{Bytes(text.begin(), text.end())}});
    }
    co_return transport::Response<transport::MessageStream<ExternalCliStdin>>{{}, StreamOf<ExternalCliStdin>(seen), {}};
  }
};

class ServedAgent {
 public:
  explicit ServedAgent(service::OmbrixGrpcServer server) : ServedAgent(server.AsCallHandler()) {}
  explicit ServedAgent(transport::CallHandler handler) : work_(asio::make_work_guard(io_)) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    asio::local::stream_protocol::socket socket(io_);
    socket.assign(asio::local::stream_protocol(), pair[1]);
    auto stream = std::make_unique<transport::AsioByteStream<asio::local::stream_protocol::socket>>(
        "test", std::move(socket));
    asio::co_spawn(io_, transport::ServeOneConnection(std::move(stream), std::move(handler)),
                   [this](std::exception_ptr) { served_.set_value(); });
    thread_ = std::thread([this] { io_.run(); });
    client_ = std::make_unique<RawH2Client>(pair[0]);
  }
  // The connection's end is awaited before the context stops: stopped earlier, what the connection
  // still had pending is destroyed with the context, and a wake-up it posts then is never run.
  ~ServedAgent() {
    client_.reset();  // closes our end: the connection ends
    served_.get_future().wait();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  RawH2Client& client() { return *client_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::promise<void> served_;
  std::thread thread_;
  std::unique_ptr<RawH2Client> client_;
};

TEST(ProtocolServiceTest, BindsExactlyTheOperationsAHandlerHas) {
  service::OmbrixGrpcServer server;
  EXPECT_EQ(BindOmbrixGrpcHandlers(server, std::make_shared<PartialHandlers>()), 4u);
  for (const char* method : {"AcknowledgeStream", "OmbrixInfo", "WatchChanges", "AttachToExternalCli"}) {
    EXPECT_TRUE(server.IsBound(method)) << method;
  }
  for (const char* method : {"Stat", "CloseClientStream", "StartProcess", "Search"}) {
    EXPECT_FALSE(server.IsBound(method)) << method;
  }

  // Every method of the file binds under its name and kind as the dispatch knows them (Bind throws
  // on a name or kind it does not know). The class is bound part by part into one server; that the
  // parts bind what the whole binder binds is protocol_binding_parts_test's.
  service::OmbrixGrpcServer full;
  std::size_t bound = 0;
  [&]<std::size_t... Part>(std::index_sequence<Part...>) {
    ((bound += BindEveryOperationPart<Part>(full)), ...);
  }(std::make_index_sequence<kEveryOperationParts>());
  EXPECT_EQ(bound, kOmbrixGrpcMethodCount);
  for (const auto& method : service::kMethods) {
    EXPECT_TRUE(full.IsBound(method.name)) << method.name;
  }
  EXPECT_EQ(kOmbrixGrpcMethodCount, 61u);
}

TEST(ProtocolServiceTest, ReadersRefuseWithInternalAndStreamItemsLogAsOkOrErr) {
  auto refused = ReadMessage<Pid>(std::string_view("\x08", 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code, transport::StatusCode::kInternal);
  EXPECT_EQ(refused.status().message, "failed to decode Protobuf message: Pid.pid: invalid varint");
  EXPECT_EQ(ReadMessage<Pid>(WriteMessage(Pid{9})).value(), Pid{9});

  using Item = transport::MessageStream<MessageToProcess>::Item;
  EXPECT_EQ(StreamItemText<MessageToProcess>(Item(MessageToProcess{MessageToProcess::StdinEof{}})),
            "Ok(MessageToProcess { message: Some(StdinEof(Nothing)) })");
  transport::Status status(transport::StatusCode::kInternal, "bad");
  EXPECT_EQ(StreamItemText<MessageToProcess>(Item(status)), "Err(" + transport::DebugString(status) + ")");
}

// A payload's bytes in order: its runs, or its one buffer.
std::string Joined(const transport::Payload& payload) {
  if (!payload.owner) return payload.bytes;
  std::string out;
  for (auto run : payload.runs) out.append(run);
  return out;
}

// How many of the payload's runs are the bytes of `values` where they lie.
std::size_t RunsInPlace(const transport::Payload& payload, const std::vector<const char*>& values) {
  std::size_t n = 0;
  for (auto run : payload.runs)
    n += static_cast<std::size_t>(std::count(values.begin(), values.end(), run.data()));
  return n;
}

TEST(ProtocolServiceTest, LongValuesAreSentFromTheMessageAndTheRunsSpellItsEncoding) {
  const std::string at_limit(kSentInPlaceFrom, 'x');
  const std::string under_limit(kSentInPlaceFrom - 1, 'u');
  struct Case {
    const char* what;
    DirectoryListing message;
    std::size_t in_place;  // the long values (and only they) are referred to
  };
  auto names = [](std::vector<std::string> values) {
    DirectoryListing listing;
    listing.names = std::move(values);
    return listing;
  };
  std::vector<Case> cases;
  cases.push_back({"short values only", names({"a", "b"}), 0});
  cases.push_back({"just under the limit", names({under_limit}), 0});
  cases.push_back({"long and short repeated names", names({"a", at_limit, "b", at_limit + "y"}), 2});
  {
    DirectoryListing nested;
    nested.entries.push_back({.name = at_limit + "e", .info = std::nullopt});
    nested.path = Path{at_limit + "p"};
    nested.text = at_limit + "t";
    nested.names = {"n"};
    nested.outcome = DirectoryListing::Case6{true};
    cases.push_back({"in nested messages, an optional and next to a oneof", std::move(nested), 3});
  }
  {
    DirectoryListing many;
    for (int i = 0; i < 40; ++i) many.names.push_back(std::to_string(i) + std::string(200, 'm'));
    cases.push_back({"long in total, no long value", std::move(many), 0});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = Encode(c.message);
    std::vector<const char*> values;
    for (const auto& name : c.message.names) values.push_back(name.data());
    for (const auto& entry : c.message.entries) values.push_back(entry.name.data());
    if (c.message.path) values.push_back(c.message.path->path.data());
    if (c.message.text) values.push_back(c.message.text->data());
    transport::Payload payload = EncodePayload<DirectoryListing>(std::move(c.message));
    c.message = {};  // the payload holds what it refers to
    EXPECT_EQ(payload.size(), expected.size());
    EXPECT_EQ(Joined(payload), expected);
    EXPECT_EQ(RunsInPlace(payload, values), c.in_place);
  }

  // A long value of a oneof member.
  MessageToProcess stdin_message{MessageToProcess::Stdin{std::vector<std::uint8_t>(70000, 7)}};
  const std::string expected = Encode(stdin_message);
  const void* data = std::get<MessageToProcess::Stdin>(stdin_message.message).value.data();
  transport::Payload payload = EncodePayload<MessageToProcess>(std::move(stdin_message));
  EXPECT_EQ(Joined(payload), expected);
  ASSERT_EQ(payload.runs.size(), 2u);
  EXPECT_EQ(static_cast<const void*>(payload.runs[1].data()), data);
}

TEST(ProtocolServiceTest, UnaryCallsDecodeTheRequestAndEncodeTheAnswer) {
  auto handlers = std::make_shared<PartialHandlers>();
  service::OmbrixGrpcServer server;
  BindOmbrixGrpcHandlers(server, handlers);
  ServedAgent agent(server);

  RawResponse ok = agent.client().Call(kPrefix + "AcknowledgeStream", FrameOf(AcknowledgeStreamRequest{7, 3, false}));
  ASSERT_EQ(ok.GrpcStatus(), "0");
  auto payloads = Payloads(ok.body);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(*Decode<AcknowledgeStreamResponse>(payloads[0]), (AcknowledgeStreamResponse{3, 7}));

  // The empty request of OmbrixInfo takes any well-formed body.
  RawResponse info = agent.client().Call(kPrefix + "OmbrixInfo", Frame(std::string("\x08\x05", 2)));
  ASSERT_EQ(info.GrpcStatus(), "0");
  EXPECT_EQ(Decode<OmbrixInfoResponse>(Payloads(info.body).at(0))->architecture, "x86_64");
  EXPECT_EQ(handlers->calls.load(), 2);

  // A request that fails to decode ends the call with INTERNAL and the decoder's text; no handler.
  struct Refusal {
    std::string method;
    std::string body;
    std::string message;
  };
  const Refusal refusals[] = {
      {"OmbrixInfo", Frame(std::string(1, '\0')), "failed to decode Protobuf message: invalid tag value: 0"},
      {"AcknowledgeStream", Frame("\x08"), "failed to decode Protobuf message: AcknowledgeStreamRequest.request_id: invalid varint"},
      {"AcknowledgeStream", FrameOf(AcknowledgeStreamRequest{}) + Frame("\x1a\x01"),
       "failed to decode Protobuf message: AcknowledgeStreamRequest.terminal: invalid wire type: LengthDelimited "
       "(expected Varint)"},
  };
  for (const auto& r : refusals) {
    RawResponse refused = agent.client().Call(kPrefix + r.method, r.body);
    EXPECT_EQ(refused.GrpcStatus(), "13") << r.method;
    EXPECT_EQ(refused.GrpcMessage(), r.message) << r.method;
  }
  EXPECT_EQ(handlers->calls.load(), 2);

  // A method the handler class does not have is not served.
  RawResponse unserved = agent.client().Call(kPrefix + "Stat", FrameOf(StatRequest{}));
  EXPECT_EQ(unserved.GrpcStatus(), "12");
  EXPECT_TRUE(unserved.body.empty());
}

TEST(ProtocolServiceTest, StreamsCarryEncodedElementsAndEndWithTheirStatus) {
  auto handlers = std::make_shared<PartialHandlers>();
  service::OmbrixGrpcServer server;
  BindOmbrixGrpcHandlers(server, handlers);
  ServedAgent agent(server);

  RawResponse watch = agent.client().Call(kPrefix + "WatchChanges", Frame(""));
  EXPECT_EQ(watch.GrpcStatus(), "10");
  EXPECT_EQ(watch.GrpcMessage(), "watcher gone");
  auto events = Payloads(watch.body);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::string("\x0a\x0a\x08\x01\x12\x06\x0a\x04/w/a", 12));
  EXPECT_EQ(*Decode<WatchEvent>(events[1]), WatchEvent{WatchEvent::Error{"lost"}});

  // In a bidirectional call a bad element reaches the handler as the last element of its stream.
  std::string body = FrameOf(MessageToExternalCli{MessageToExternalCli::Attach{Pid{42}}}) + Frame("\x1a\x01");
  RawResponse attach = agent.client().Call(kPrefix + "AttachToExternalCli", body);
  EXPECT_EQ(attach.GrpcStatus(), "0");
  auto chunks = Payloads(attach.body);
  ASSERT_EQ(chunks.size(), 2u);
  auto text = [](const std::string& payload) {
    auto decoded = Decode<ExternalCliStdin>(payload);
    const auto& bytes = std::get<ExternalCliStdin::Stdin>(decoded->message).value;
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(text(chunks[0]), "MessageToExternalCli { message: Some(Attach(Pid { pid: 42 })) }");
  EXPECT_EQ(text(chunks[1]),
            "failed to decode Protobuf message: MessageToExternalCli.message: buffer underflow");
}

// The service has no client-streaming method; its recipe is driven here through a call handler of
// its own. The operation answers with the texts of every element its request stream held.
TEST(ProtocolServiceTest, ClientStreamingCallsGatherTheRequestStreamIntoOneAnswer) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto method = std::make_shared<ClientStreamingMethod<MessageToExternalCli, CreateExternalCliRequest>>(
      ClientStreamingMethod<MessageToExternalCli, CreateExternalCliRequest>{
          &ReadMessage<MessageToExternalCli>, &WriteMessage<CreateExternalCliRequest>,
          [calls](RequestStream<MessageToExternalCli> request) -> UnaryResult<CreateExternalCliRequest> {
            ++*calls;
            std::string seen;
            while (auto item = co_await request.message.Next()) {
              seen += item->index() == 0 ? TextOf(std::get<0>(*item)) : "Err(" + std::get<1>(*item).message + ")";
              seen += ";";
            }
            if (seen.empty()) co_return transport::Status(transport::StatusCode::kInvalidArgument, "nothing sent");
            co_return transport::Response<CreateExternalCliRequest>{{{"x-seen", "yes"}}, {seen, ""}, {}};
          }});
  ServedAgent agent(transport::CallHandler([method](std::shared_ptr<transport::CallStream> call) {
    return ServeClientStreamingCall(std::move(call), *method, transport::MessageLimits{});
  }));
  auto answer = [](const RawResponse& response) {
    return Decode<CreateExternalCliRequest>(Payloads(response.body).at(0))->file_prefix;
  };

  std::string two = FrameOf(MessageToExternalCli{MessageToExternalCli::Attach{Pid{1}}}) +
                    FrameOf(MessageToExternalCli{MessageToExternalCli::ExitCode{-2}});
  RawResponse gathered = agent.client().Call(kPrefix + "Upload", two);
  ASSERT_EQ(gathered.GrpcStatus(), "0");
  ASSERT_NE(gathered.Header("x-seen"), nullptr);
  ASSERT_EQ(Payloads(gathered.body).size(), 1u);
  EXPECT_EQ(answer(gathered),
            "MessageToExternalCli { message: Some(Attach(Pid { pid: 1 })) };"
            "MessageToExternalCli { message: Some(ExitCode(-2)) };");

  // A bad element and a body cut inside a frame reach the operation as the last element.
  RawResponse bad = agent.client().Call(kPrefix + "Upload", FrameOf(MessageToExternalCli{}) + Frame("\x28"));
  ASSERT_EQ(bad.GrpcStatus(), "0");
  EXPECT_EQ(answer(bad),
            "MessageToExternalCli { message: None };"
            "Err(failed to decode Protobuf message: MessageToExternalCli.message: invalid varint);");
  RawResponse cut = agent.client().Call(kPrefix + "Upload", Frame("").substr(0, 3));
  ASSERT_EQ(cut.GrpcStatus(), "0");
  EXPECT_EQ(answer(cut), "Err(Unexpected EOF decoding stream.);");

  // The operation's status is a head-only answer; a compressed request never reaches it.
  RawResponse empty = agent.client().Call(kPrefix + "Upload", "");
  EXPECT_EQ(empty.GrpcStatus(), "3");
  EXPECT_EQ(empty.GrpcMessage(), "nothing sent");
  EXPECT_TRUE(empty.body.empty());
  int before = calls->load();
  RawResponse gzip = agent.client().Call(kPrefix + "Upload", two, {{"grpc-encoding", "gzip"}});
  EXPECT_EQ(gzip.GrpcStatus(), "12");
  EXPECT_EQ(gzip.GrpcMessage(), "Content is compressed with `gzip` which isn't supported");
  EXPECT_EQ(calls->load(), before);
}

}  // namespace
}  // namespace ombrix::protocol
