#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "brume/session/session_frames.h"

namespace brume::session {
namespace {

Bytes hex(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(uint8_t(v));
  return out;
}

Bytes encode(const SessionFrame& frame) {
  auto bytes = frame_encode(frame);
  EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().text);
  return bytes.ok() ? bytes.value() : Bytes{};
}

TEST(Frames, ByteExamples) {
  EXPECT_EQ(encode(frame::Stop{}), hex({0x09, 0, 0, 0, 0}));
  EXPECT_EQ(encode(frame::Hello{1, 80, 24}), hex({0x01, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0x50, 0, 0x18}));
  EXPECT_EQ(encode(frame::Resize{120, 40}), hex({0x04, 0, 0, 0, 4, 0, 0x78, 0, 0x28}));
  EXPECT_EQ(encode(frame::Exit{3}), hex({0x06, 0, 0, 0, 4, 0, 0, 0, 3}));
  EXPECT_EQ(encode(frame::HookAnswer{frame::AnswerStatus::Dropped, {}}), hex({0x08, 0, 0, 0, 1, 2}));
  EXPECT_EQ(encode(frame::HookAnswer{frame::AnswerStatus::Delivered, {}}), hex({0x08, 0, 0, 0, 1, 0}));
  EXPECT_EQ(encode(frame::HookAnswer{frame::AnswerStatus::Pending, hex({7, 7})}), hex({0x08, 0, 0, 0, 1, 1}));
}

TEST(Frames, PayloadLimitWhenEncoding) {
  auto at_limit = frame_encode(frame::Output{Bytes(FRAME_PAYLOAD_LIMIT, 'x')});
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->size(), 16777221u);
  auto over = frame_encode(frame::Output{Bytes(FRAME_PAYLOAD_LIMIT + 1, 'x')});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, IoKind::InvalidInput);
  EXPECT_EQ(over.error().text, "a frame payload of 16777217 bytes");
}

TEST(Frames, HeaderOverLimitFailsBeforeThePayloadAndLeavesTheBuffer) {
  Bytes at_limit = hex({5, 0x01, 0, 0, 0});
  auto waiting = frame_take_from_buffer(at_limit);
  ASSERT_TRUE(waiting.ok());
  EXPECT_TRUE(std::holds_alternative<NothingYet>(waiting.value()));

  Bytes over = hex({5, 0x01, 0, 0, 1});
  auto failed = frame_take_from_buffer(over);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, IoKind::InvalidData);
  EXPECT_EQ(failed.error().text, "a frame payload of 16777217 bytes, over the limit of 16777216");
  EXPECT_EQ(over.size(), 5u);
}

SessionFrame take(Bytes& buffer) {
  auto out = frame_take_from_buffer(buffer);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().text);
  EXPECT_TRUE(std::holds_alternative<SessionFrame>(out.value()));
  return std::get<SessionFrame>(out.value());
}

TEST(Frames, IncrementalReaderOrderPiecesAndPasses) {
  Bytes two = encode(frame::Output{hex({'a'})});
  Bytes second = encode(frame::Exit{7});
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(std::get<frame::Output>(take(two)).bytes, hex({'a'}));
  EXPECT_EQ(std::get<frame::Exit>(take(two)).code, 7u);
  EXPECT_TRUE(two.empty());

  Bytes whole = encode(frame::Resize{3, 4});
  Bytes buffer;
  for (size_t i = 0; i + 1 < whole.size(); ++i) {
    buffer.push_back(whole[i]);
    auto partial = frame_take_from_buffer(buffer);
    ASSERT_TRUE(partial.ok());
    EXPECT_TRUE(std::holds_alternative<NothingYet>(partial.value()));
  }
  buffer.push_back(whole.back());
  EXPECT_EQ(std::get<frame::Resize>(take(buffer)).rows, 4);

  Bytes passes = hex({0, 0, 0, 0, 1, 0xAA, 200, 0, 0, 0, 0});
  Bytes output = encode(frame::Output{hex({'z'})});
  passes.insert(passes.end(), output.begin(), output.end());
  EXPECT_EQ(std::get<frame::Output>(take(passes)).bytes, hex({'z'}));
}

struct DecodeFailure {
  uint8_t kind;
  Bytes payload;
  std::string message;
};

TEST(Frames, DecodingFailures) {
  std::vector<DecodeFailure> cases = {
      {1, Bytes(7, 0), "a Hello frame of 7 bytes is too short"},
      {4, Bytes(3, 0), "a Resize frame of 3 bytes is too short"},
      {6, Bytes(3, 0), "a Exit frame of 3 bytes is too short"},
      {7, Bytes(3, 0), "a Hook frame of 3 bytes is too short"},
      {7, hex({0, 0, 0, 5, '{', '}'}), "a Hook frame of 6 bytes is too short"},
      {8, {}, "a HookAnswer frame of 0 bytes is too short"},
      {8, hex({3}), "a HookAnswer of the status 3"},
  };
  for (const auto& c : cases) {
    auto decoded = frame_decode(c.kind, c.payload.data(), c.payload.size());
    ASSERT_FALSE(decoded.ok()) << c.message;
    EXPECT_EQ(decoded.error().text, c.message);
    EXPECT_EQ(decoded.error().kind, IoKind::InvalidData);
  }
  auto empty_target = frame_decode(7, hex({0, 0, 0, 0}).data(), 4);
  ASSERT_FALSE(empty_target.ok());
  EXPECT_EQ(empty_target.error().text.rfind("a Hook target that is not readable: ", 0), 0u);
  Bytes bad_info = hex({'[', '1', ']'});
  auto info = frame_decode(2, bad_info.data(), bad_info.size());
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().text.rfind("an Info that is not readable: ", 0), 0u);
}

TEST(Frames, LenientDecodings) {
  Bytes hello = hex({0, 0, 0, 1, 0, 80, 0, 24, 9, 9, 9, 9});
  auto decoded = frame_decode(1, hello.data(), hello.size());
  ASSERT_TRUE(decoded.ok());
  auto h = std::get<frame::Hello>(std::get<SessionFrame>(decoded.value()));
  EXPECT_EQ(h.cols, 80);
  EXPECT_EQ(h.rows, 24);

  Bytes pending = hex({1, 5, 5});
  auto answer = frame_decode(8, pending.data(), pending.size());
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(std::get<frame::HookAnswer>(std::get<SessionFrame>(answer.value())).status,
            frame::AnswerStatus::Pending);

  Bytes stop = hex({1, 2, 3});
  auto s = frame_decode(9, stop.data(), stop.size());
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(std::holds_alternative<frame::Stop>(std::get<SessionFrame>(s.value())));
}

TEST(Frames, HookRoundTripAndErrorLeavesNextFrameInFront) {
  HookTarget target{"Bearer t", "/h", "/tmp/port", 800};
  Bytes buffer = encode(frame::Hook{target, hex({'{', '}'})});
  auto hook = std::get<frame::Hook>(take(buffer));
  EXPECT_EQ(hook.target, target);
  EXPECT_EQ(hook.body, hex({'{', '}'}));

  auto json = hook_target_to_json(target);
  Bytes exact = hex({0, 0, 0, uint8_t(json->size())});
  exact.insert(exact.end(), json->begin(), json->end());
  auto no_body = frame_decode(7, exact.data(), exact.size());
  ASSERT_TRUE(no_body.ok());
  EXPECT_TRUE(std::get<frame::Hook>(std::get<SessionFrame>(no_body.value())).body.empty());

  Bytes bad = hex({6, 0, 0, 0, 1, 0});
  Bytes next = encode(frame::Output{});
  bad.insert(bad.end(), next.begin(), next.end());
  EXPECT_FALSE(frame_take_from_buffer(bad).ok());
  EXPECT_EQ(bad, next);
  EXPECT_TRUE(std::get<frame::Output>(take(bad)).bytes.empty());
}

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  void close_writer() { close(a); a = -1; }
  void write(const Bytes& bytes) { ASSERT_EQ(::write(a, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
};

TEST(Frames, RawReaderEnds) {
  {
    SocketPair pair;
    pair.write(encode(frame::Exit{1}));
    pair.close_writer();
    auto first = frame_read_raw(pair.b);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(std::get<RawFrame>(first.value()).kind, 6);
    auto end = frame_read_raw(pair.b);
    ASSERT_TRUE(end.ok());
    EXPECT_TRUE(std::holds_alternative<StreamEnd>(end.value()));
  }
  {
    SocketPair pair;
    pair.write(hex({5, 0, 0}));
    pair.close_writer();
    auto cut = frame_read_raw(pair.b);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().text, "the stream ends inside a frame header");
  }
  {
    SocketPair pair;
    pair.write(hex({5, 0, 0, 0, 4, 'a'}));
    pair.close_writer();
    auto cut = frame_read_raw(pair.b);
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().text, "the stream ends inside a frame payload");
  }
}

TEST(Frames, ReadBeforeDeadline) {
  SocketPair pair;
  pair.write(hex({200, 0, 0, 0, 0}));
  pair.write(encode(frame::Exit{9}));
  auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_FALSE(frame_read_before(pair.b, past).has_value());
  auto frame = frame_read_before(pair.b, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(std::get<frame::Exit>(*frame).code, 9u);
  pair.close_writer();
  EXPECT_FALSE(frame_read_before(pair.b, std::chrono::steady_clock::now() + std::chrono::seconds(30)).has_value());
}

}  // namespace
}  // namespace brume::session
