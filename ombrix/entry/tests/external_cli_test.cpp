// `ombrix external-cli` run as a process against a bridge peer on a real Unix-domain socket that speaks
// the bridge's framing: 4-byte big-endian length, then JSON.

#include "ombrix/entry/tests/process_runner.h"
#include "ombrix/entry/tests/unix_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

namespace ombrix::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A bridge: reads the client's frames and answers with `replies` once the client has sent
// `reply_after` frames; then keeps reading until the client has gone (or `close_at_once`: closes).
class BridgePeer {
 public:
  BridgePeer(std::vector<Json> replies, size_t reply_after = 1, bool close_at_once = false)
      : peer_([this, replies = std::move(replies), reply_after, close_at_once](int client) {
          Serve(client, replies, reply_after, close_at_once);
        }) {}

  const std::string& path() const { return peer_.path(); }
  const fs::path& dir() const { return peer_.dir(); }
  // What the client sent; complete once the client has ended.
  const std::vector<Json>& received() {
    peer_.Join();
    return received_;
  }

 private:
  static std::optional<Json> ReadFrame(int fd) {
    unsigned char header[4];
    if (!UnixPeer::ReadExactly(fd, reinterpret_cast<char*>(header), 4)) return std::nullopt;
    const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
    std::string body(length, '\0');
    if (!UnixPeer::ReadExactly(fd, body.data(), length)) return std::nullopt;
    return Json::parse(body);
  }
  static void WriteFrame(int fd, const Json& message) {
    const std::string body = message.dump();
    const auto length = static_cast<uint32_t>(body.size());
    std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                      static_cast<char>(length)};
    UnixPeer::Send(fd, frame + body);
  }

  void Serve(int client, const std::vector<Json>& replies, size_t reply_after, bool close_at_once) {
    bool replied = false;
    for (;;) {
      if (!replied && received_.size() >= reply_after) {
        for (const auto& reply : replies) WriteFrame(client, reply);
        replied = true;
        if (close_at_once) break;
      }
      auto frame = ReadFrame(client);
      if (!frame) break;
      received_.push_back(std::move(*frame));
    }
  }

  std::vector<Json> received_;
  UnixPeer peer_;  // last: its thread uses the members above
};

using Replies = std::vector<Json>;
Json Message(const char* kind, Json value) { return Json::object({{kind, std::move(value)}}); }
Json Data(std::initializer_list<int> bytes) { return Json::object({{"data", std::vector<int>(bytes)}}); }

TEST(ExternalCli, RelaysTheAgentsStreamsAndEndsWithItsCode) {
  BridgePeer bridge(Replies{Message("Stdout", Data({'h', 'i'})), Message("Stderr", Data({'!'})), Message("ExitCode", 3)});
  const RunResult r = RunOmbrix({"external-cli", bridge.path(), "--", "-x", "y"}, With().Env({"MARK=42"}));
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hi");
  EXPECT_EQ(r.err, "!");

  const auto& frames = bridge.received();
  ASSERT_FALSE(frames.empty());
  ASSERT_TRUE(frames[0].contains("Launch")) << frames[0];
  const Json& launch = frames[0]["Launch"];
  std::vector<std::string> keys;
  for (const auto& item : launch.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("pid", "exe_name", "workdir", "args", "environment"));
  EXPECT_TRUE(launch["pid"].is_number_unsigned());
  EXPECT_EQ(fs::path(launch["exe_name"].get<std::string>()), fs::canonical(OmbrixBinary()));
  EXPECT_EQ(fs::path(launch["workdir"].get<std::string>()), fs::current_path());
  EXPECT_EQ(launch["args"], Json({"-x", "y"}));
  EXPECT_EQ(launch["environment"], Json({{"MARK", "42"}}));
}

TEST(ExternalCli, ExitStatusIsTheLowEightBitsOfTheCode) {
  const std::pair<int, int> codes[] = {{0, 0}, {256, 0}, {-1, 255}, {300, 44}};
  for (const auto& [code, status] : codes) {
    BridgePeer bridge(Replies{Message("ExitCode", code)});
    EXPECT_EQ(RunOmbrix({"external-cli", bridge.path()}).status, status) << code;
  }
}

TEST(ExternalCli, StandardInputGoesInChunksOf512ThenEof) {
  BridgePeer bridge(Replies{Message("ExitCode", 0)}, /*reply_after=*/4);  // Launch, two Stdin, StdinEof
  const RunResult r = RunOmbrix({"external-cli", bridge.path()}, With().Stdin(std::string(1000, 'z')));
  EXPECT_EQ(r.status, 0) << r.err;
  const auto& frames = bridge.received();
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[1]["Message"]["Stdin"]["data"].size(), 512u);
  EXPECT_EQ(frames[2]["Message"]["Stdin"]["data"].size(), 488u);
  EXPECT_EQ(frames[2]["Message"]["Stdin"]["data"][0], 'z');
  EXPECT_EQ(frames[3], Message("Message", "StdinEof"));
}

TEST(ExternalCli, FailuresAreToldByTheStatusAlone) {
  {
    // The agent ends the exchange without an exit code.
    BridgePeer bridge(Replies{Message("Stdout", Data({'a'}))}, 1, /*close_at_once=*/true);
    const RunResult r = RunOmbrix({"external-cli", bridge.path()});
    EXPECT_EQ(r.status, 76);
    EXPECT_THAT(r.err, IsEmpty());
  }
  {
    // Nothing listens at the entry.
    const RunResult r = RunOmbrix({"external-cli", "/no/such/bridge.sock"});
    EXPECT_EQ(r.status, 76);
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_THAT(r.err, IsEmpty());
  }
  {
    // The working directory is gone before the launch values are gathered.
    BridgePeer bridge(Replies{});
    const fs::path gone = bridge.dir() / "cwd";
    fs::create_directories(gone);
    const RunResult r = ombrix::testing::Run("/bin/sh", {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$0\" external-cli \"$2\"",
                                        OmbrixBinary(), gone.string(), bridge.path()});
    EXPECT_EQ(r.status, 77);
    EXPECT_THAT(r.err, IsEmpty());
    EXPECT_THAT(bridge.received(), IsEmpty());
  }
  {
    // Standard output's reader has gone when the agent's output arrives.
    BridgePeer bridge(Replies{Message("Stdout", Data({'a'})), Message("ExitCode", 0)});
    const RunResult r = RunOmbrix({"external-cli", bridge.path()}, With().ClosedStdoutReader());
    EXPECT_EQ(r.status, 74);
  }
}

}  // namespace
}  // namespace ombrix::testing
