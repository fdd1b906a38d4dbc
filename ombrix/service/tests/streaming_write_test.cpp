// The intake of a streaming write, with a plain POSIX file writer on files of a temporary directory
// (and /dev/full for a full device), payloads named by id from the binary side channel and the
// special channel.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>

#include "ombrix/service/streaming_write.h"
#include "runtime_fixture.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix;
using namespace std::chrono_literals;
using protocol::StreamingWriteMessage;
using protocol::StreamingWriteResponse;
using testing_support::Runtime;
using testing_support::TempDir;
using Item = transport::MessageStream<StreamingWriteMessage>::Item;

// Opens like a plain writer would and writes every chunk; the count of bytes written, or the errno.
asio::awaitable<service::WriterOutcome> PosixWriter(std::shared_ptr<service::ChunkQueue> queue, service::WriteTarget target) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (target.append ? O_APPEND : 0) | (target.truncate ? O_TRUNC : 0);
  int fd = ::open(target.path.c_str(), flags, 0600);
  if (fd < 0) {
    queue->close();
    co_return service::WriterFailure{errno, "open"};
  }
  std::uint64_t written = 0;
  for (;;) {
    boost::system::error_code ec;
    auto chunk = co_await queue->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !chunk) break;
    if (::write(fd, chunk->data(), chunk->size()) != static_cast<ssize_t>(chunk->size())) {
      int error = errno;
      ::close(fd);
      queue->close();
      co_return service::WriterFailure{error, "write"};
    }
    written += chunk->size();
  }
  ::close(fd);
  co_return written;
}

Item Meta(std::optional<std::string> path, int policy = 0) {
  StreamingWriteMessage message;
  protocol::StreamingWriteMeta meta;
  if (path) meta.path = protocol::Path{*path};
  meta.creation_policy = policy;
  message.message = StreamingWriteMessage::Metadata{meta};
  return Item(message);
}
Item Chunk(const std::string& bytes) {
  StreamingWriteMessage message;
  message.message = StreamingWriteMessage::Chunk{protocol::Bytes(bytes.begin(), bytes.end())};
  return Item(message);
}
Item Special(std::uint64_t id) {
  StreamingWriteMessage message;
  message.message = StreamingWriteMessage::SpecialId{id};
  return Item(message);
}
Item Empty() { return Item(StreamingWriteMessage{}); }

transport::MessageStream<StreamingWriteMessage> StreamOf(std::vector<Item> items) {
  auto shared = std::make_shared<std::vector<Item>>(std::move(items));
  auto next = std::make_shared<std::size_t>(0);
  return transport::MessageStream<StreamingWriteMessage>([shared, next]() -> asio::awaitable<std::optional<Item>> {
    if (*next >= shared->size()) co_return std::nullopt;
    co_return (*shared)[(*next)++];
  });
}

// The one answer message, or the status of the call.
using Outcome = std::variant<StreamingWriteResponse, transport::Status>;

asio::awaitable<Outcome> RunIntake(std::vector<Item> items, transport::BinaryChannel channel) {
  protocol::RequestStream<StreamingWriteMessage> request{{}, StreamOf(std::move(items)), {}};
  auto result = co_await service::StreamingWriteIntake(std::move(request), std::move(channel), &PosixWriter);
  if (!result.ok()) co_return result.status();
  auto first = co_await result.value().message.Next();
  EXPECT_TRUE(first && first->index() == 0);
  EXPECT_FALSE(co_await result.value().message.Next());  // exactly one message
  co_return std::get<0>(*first);
}

std::string TextOf(const Outcome& outcome) {
  const auto* response = std::get_if<StreamingWriteResponse>(&outcome);
  if (!response) return "status";
  const auto* other = std::get_if<StreamingWriteResponse::Other>(&response->result);
  return other ? other->value : "not a text";
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Intake : public ::testing::Test {
 protected:
  Intake() : shutdown_(transport::ShutdownSignal::Create()), from_client_(transport::MakeBlockQueue()),
             legacy_(transport::SpecialChannel::Create(runtime_.executor(), std::move(from_client_.receiver))) {}
  ~Intake() override { shutdown_.MarkShuttingDown(); }
  Outcome Run(std::vector<Item> items, std::optional<transport::BinaryChannel> channel = std::nullopt) {
    auto future = runtime_.Start(RunIntake(std::move(items), channel ? *channel : transport::BinaryChannel(legacy_)));
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }
  Runtime runtime_;
  TempDir dir_;
  transport::ShutdownSignal shutdown_;
  transport::BlockQueue from_client_;  // the client's side of the special channel
  std::shared_ptr<transport::SpecialChannel> legacy_;
};

TEST_F(Intake, MetadataAloneCreatesTheFileAndAnswersZero) {
  auto outcome = Run({Meta(dir_ / "empty")});
  ASSERT_TRUE(std::holds_alternative<StreamingWriteResponse>(outcome));
  EXPECT_EQ(std::get<StreamingWriteResponse>(outcome).result,
            StreamingWriteResponse::Result(StreamingWriteResponse::BytesWritten{0}));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "empty"));

  auto written = Run({Meta(dir_ / "data"), Chunk("ab"), Chunk("cde")});
  EXPECT_EQ(std::get<StreamingWriteResponse>(written).result,
            StreamingWriteResponse::Result(StreamingWriteResponse::BytesWritten{5}));
  EXPECT_EQ(FileText(dir_ / "data"), "abcde");
}

TEST_F(Intake, TheClientsMistakesAreAnsweredAsTexts) {
  struct Case {
    std::vector<Item> items;
    std::string text;
  };
  const Case cases[] = {
      {{}, "Client dropped connection before sending the first message"},
      {{Chunk("x")}, "First message received contains a chunk instead of metadata"},
      {{Special(3)}, "First message received contains special id instead of metadata"},
      {{Empty()}, "First message completely empty"},
      {{Item(transport::Status(transport::StatusCode::kInternal, "bad"))},
       "Error receiving first chunk: " + transport::DebugString(transport::Status(transport::StatusCode::kInternal, "bad"))},
      {{Meta(dir_ / "f1"), Empty()}, "Message completely empty"},
      {{Meta(dir_ / "f2"), Chunk("x"), Item(transport::Status(transport::StatusCode::kOutOfRange, "big"))},
       "Error receiving first chunk: " + transport::DebugString(transport::Status(transport::StatusCode::kOutOfRange, "big"))},
  };
  for (const auto& c : cases) EXPECT_EQ(TextOf(Run(c.items)), c.text);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never"));

  // The chunks before a late metadata message are still written.
  EXPECT_EQ(TextOf(Run({Meta(dir_ / "late"), Chunk("ab"), Chunk("cd"), Meta(dir_ / "late")})),
            "Expected message with a chunk/special_id, got metadata");
  EXPECT_TRUE(testing_support::AwaitCondition([&] { return FileText(dir_ / "late") == "abcd"; }))
      << FileText(dir_ / "late");
}

TEST_F(Intake, AMissingPathAndABadPolicyFailTheCallPathFirst) {
  auto no_path = Run({Meta(std::nullopt, 7)});
  ASSERT_TRUE(std::holds_alternative<transport::Status>(no_path));
  EXPECT_EQ(std::get<transport::Status>(no_path), transport::Status(transport::StatusCode::kInvalidArgument, "Required argument: path"));
  auto bad_policy = Run({Meta(dir_ / "p", 3)});
  ASSERT_TRUE(std::holds_alternative<transport::Status>(bad_policy));
  EXPECT_EQ(std::get<transport::Status>(bad_policy), transport::Status(transport::StatusCode::kInvalidArgument, "Invalid creation policy"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p"));
}

TEST_F(Intake, WriterFailuresAreAnsweredByKind) {
  auto missing = Run({Meta(dir_ / "no/such/dir"), Chunk("x")});
  EXPECT_TRUE(std::holds_alternative<StreamingWriteResponse::FileNotOpened>(std::get<StreamingWriteResponse>(missing).result));
  auto full = Run({Meta("/dev/full"), Chunk("x")});
  EXPECT_TRUE(std::holds_alternative<StreamingWriteResponse::InvalidValue>(std::get<StreamingWriteResponse>(full).result));
}

TEST_F(Intake, PayloadsNamedByIdComeFromTheBinarySideChannel) {
  transport::ConnectionManager manager(runtime_.executor(), shutdown_);
  manager.storage().Put(5, std::make_shared<const std::string>("xyz"));
  auto outcome = Run({Meta(dir_ / "binary"), Chunk("a"), Special(5)}, manager);
  EXPECT_EQ(std::get<StreamingWriteResponse>(outcome).result,
            StreamingWriteResponse::Result(StreamingWriteResponse::BytesWritten{4}));
  EXPECT_EQ(FileText(dir_ / "binary"), "axyz");
  // The id has been taken: a second use fails.
  EXPECT_EQ(TextOf(Run({Meta(dir_ / "again"), Special(5)}, manager)), "Failed to receive binary data for special_id 5");
}

TEST_F(Intake, TwoIntakesWaitingForOneTokenOfTheSpecialChannelBothFail) {
  auto first = runtime_.Start(RunIntake({Meta(dir_ / "one"), Special(9)}, legacy_));
  EXPECT_NE(first.wait_for(100ms), std::future_status::ready);  // waits for the payload
  auto second = Run({Meta(dir_ / "two"), Special(9)});
  EXPECT_EQ(TextOf(second),
            "Error reading a chunk from the special channel: Internal error in special channel protocol: token "
            "SpecialOperationToken(9) already has a waiter");
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(TextOf(first.get()),
            "Error reading a chunk from the special channel: Failed to receive data from special channel. Token: "
            "SpecialOperationToken(9); error: RecvError(())");
  // A payload that the client sent first is taken at once.
  EXPECT_TRUE(runtime_.Start(from_client_.sender.Send(transport::EncodeSpecialFrame({10}, "late"))).get());
  EXPECT_EQ(std::get<StreamingWriteResponse>(Run({Meta(dir_ / "three"), Special(10)})).result,
            StreamingWriteResponse::Result(StreamingWriteResponse::BytesWritten{4}));
}

}  // namespace
