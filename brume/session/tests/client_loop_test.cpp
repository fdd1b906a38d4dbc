// The attached client's receive loop and Info check, shared by the POSIX and the Windows client,
// over a link that hands out scripted reads.

#include <gtest/gtest.h>

#include <deque>

#include "brume/session/client_loop.h"
#include "brume/session/session_frames.h"

namespace brume::session {
namespace {

Bytes encoded(const SessionFrame& frame) { return frame_encode(frame).value(); }

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Reads come from `reads` (an IoError, or bytes; an empty chunk is the supervisor's close).
class ScriptedLink : public ClientLink {
 public:
  std::deque<Result<Bytes, IoError>> reads;
  std::string written;
  bool left = false;
  std::optional<IoError> write_failure;

  IoResult<size_t> receive(uint8_t* buffer, size_t size) override {
    if (reads.empty()) return size_t(0);
    auto next = std::move(reads.front());
    reads.pop_front();
    if (!next) return next.error();
    size_t n = std::min(size, next->size());
    std::copy(next->begin(), next->begin() + long(n), buffer);
    if (n < next->size()) reads.push_front(Bytes(next->begin() + long(n), next->end()));
    return n;
  }
  IoStatus write_output(const uint8_t* data, size_t size) override {
    if (write_failure) return *write_failure;
    written.append(reinterpret_cast<const char*>(data), size);
    return Done{};
  }
  bool closing() const override { return left; }
};

Bytes output(const std::string& text) { return encoded(frame::Output{Bytes(text.begin(), text.end())}); }

TEST(ClientLoop, OutputThenExitCodes) {
  struct Case {
    uint32_t carried, exit_code;
  };
  for (auto c : std::vector<Case>{{0, 0}, {3, 3}, {255, 255}, {256, 1}, {70000, 1}}) {
    ScriptedLink link;
    Bytes stream = joined({output("hello "), output(""), encoded(frame::Resize{1, 2}), output("world"),
                           encoded(frame::Exit{c.carried}), output("after")});
    // Split in the middle of a header and of a payload.
    link.reads.push_back(Bytes(stream.begin(), stream.begin() + 3));
    link.reads.push_back(Bytes(stream.begin() + 3, stream.begin() + 9));
    link.reads.push_back(Bytes(stream.begin() + 9, stream.end()));
    auto result = receive_session("abcdefghijkl", link);
    ASSERT_TRUE(result.ok()) << c.carried;
    EXPECT_EQ(result.value(), c.exit_code);
    EXPECT_EQ(link.written, "hello world");
  }
}

TEST(ClientLoop, EndsAndFailuresTable) {
  struct Case {
    const char* name;
    std::vector<Result<Bytes, IoError>> reads;
    bool closing;
    std::optional<uint32_t> exit_code;
    std::string message, code;
  };
  IoError reset{IoKind::Other, "Connection reset by peer (os error 104)"};
  Bytes half = output("abc");
  half.resize(6);
  std::vector<Case> cases{
      {"left by the user, close", {}, true, 0u, "", ""},
      {"left by the user, error", {reset}, true, 0u, "", ""},
      {"broken connection", {reset}, false, std::nullopt,
       "the connection to session abcdefghijkl failed: Connection reset by peer (os error 104)", "socket"},
      {"closed between frames", {output("x")}, false, std::nullopt,
       "the supervisor of abcdefghijkl closed the connection without the exit of the agent", "session_closed"},
      {"closed inside a frame", {half}, false, std::nullopt,
       "the connection to session abcdefghijkl ended inside a frame", "protocol"},
      {"oversized frame", {Bytes{5, 0x01, 0x00, 0x00, 0x01}}, false, std::nullopt,
       "session abcdefghijkl: a frame payload of 16777217 bytes, over the limit of 16777216", "protocol"},
  };
  for (auto& c : cases) {
    ScriptedLink link;
    link.left = c.closing;
    for (auto& r : c.reads) link.reads.push_back(r);
    auto result = receive_session("abcdefghijkl", link);
    if (c.exit_code) {
      ASSERT_TRUE(result.ok()) << c.name;
      EXPECT_EQ(result.value(), *c.exit_code) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().message, c.message) << c.name;
      EXPECT_EQ(result.error().code, c.code) << c.name;
      EXPECT_EQ(result.error().error_class, 0) << c.name;
    }
  }
}

TEST(ClientLoop, AnOutputThatCannotBeWritten) {
  ScriptedLink link;
  link.write_failure = IoError{IoKind::Other, "Broken pipe (os error 32)"};
  link.reads.push_back(output("x"));
  auto result = receive_session("abcdefghijkl", link);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "cannot write the output: Broken pipe (os error 32)");
  EXPECT_EQ(result.error().code, "output");
}

TEST(ClientLoop, InfoCheck) {
  Info info;
  info.protocol_version = 1;
  EXPECT_TRUE(check_session_info("abcdefghijkl", info).ok());
  info.protocol_version = 2;
  auto refused = check_session_info("abcdefghijkl", info);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "the supervisor of abcdefghijkl speaks protocol 2, and this brume-session speaks 1");
  EXPECT_EQ(refused.error().code, "incompatible_protocol");
  EXPECT_EQ(refused.error().error_class, 4);
  auto unread = check_session_info("abcdefghijkl", std::string("no Info within 1000 ms"));
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().message, "session abcdefghijkl: no Info within 1000 ms");
  EXPECT_EQ(unread.error().code, "protocol");
}

}  // namespace
}  // namespace brume::session
