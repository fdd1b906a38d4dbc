// The Windows bridge client's loop over a host made of real descriptors: the pipe is one end of a
// socket pair whose other end the test serves as the agent, with the bridge's own frames; standard
// input is a pipe the test writes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "ombrix/windows/bridge_client.h"

namespace {

using namespace ombrix::windows;
namespace bridge = ombrix::bridge;

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long ReadSome(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

class DescriptorHost final : public BridgeClientHost {
 public:
  DescriptorHost() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe_), 0);
    EXPECT_EQ(::pipe2(input_, O_CLOEXEC), 0);
  }
  ~DescriptorHost() override {
    for (int fd : {pipe_[0], pipe_[1], input_[0], input_[1]})
      if (fd >= 0) ::close(fd);
  }
  int agent() const { return pipe_[1]; }
  void CloseAgent() { CloseOnce(pipe_[1]); }
  void Type(std::string_view bytes) { ASSERT_TRUE(WriteAll(input_[1], bytes)); }
  void EndInput() { CloseOnce(input_[1]); }

  bool refuse_connect = false;
  bool refuse_output = false;
  std::string connected_to;

  std::string written(int stream) {
    std::lock_guard lock(mutex_);
    return written_[stream];
  }

  bool Connect(const std::string& pipe_name) override {
    connected_to = pipe_name;
    return !refuse_connect;
  }
  bool Send(std::string_view bytes) override {
    while (!bytes.empty()) {  // a pipe whose agent has gone fails the send, as on Windows
      const ssize_t n = ::send(pipe_[0], bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  long Receive(char* buffer, std::size_t size) override { return ReadSome(pipe_[0], buffer, size); }
  long ReadInput(char* buffer, std::size_t size) override { return ReadSome(input_[0], buffer, size); }
  bool Write(int stream, std::string_view bytes) override {
    if (refuse_output && stream == 1) return false;
    std::lock_guard lock(mutex_);
    written_[stream] += bytes;
    return true;
  }

 private:
  static void CloseOnce(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int pipe_[2] = {-1, -1};
  int input_[2] = {-1, -1};
  std::mutex mutex_;
  std::string written_[3];
};

// The agent's side: reads the command's frames and sends its own.
std::optional<bridge::MessageFromCommand> NextFromCommand(int fd) {
  unsigned char header[4];
  std::size_t got = 0;
  while (got < 4) {
    const long n = ReadSome(fd, reinterpret_cast<char*>(header) + got, 4 - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  std::string payload(bridge::FrameLength(header), '\0');
  for (got = 0; got < payload.size();) {
    const long n = ReadSome(fd, payload.data() + got, payload.size() - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return bridge::DecodeFromCommand(payload);
}

void SendToCommand(int fd, const bridge::MessageToCommand& message) {
  ASSERT_TRUE(WriteAll(fd, bridge::Frame(bridge::Encode(message))));
}

// The input the command relayed, up to and including its end mark.
std::vector<bridge::SubsequentMessage> RelayedInput(int fd) {
  std::vector<bridge::SubsequentMessage> relayed;
  while (auto message = NextFromCommand(fd)) {
    auto* subsequent = std::get_if<bridge::SubsequentMessage>(&*message);
    if (!subsequent) break;
    relayed.push_back(*subsequent);
    if (std::holds_alternative<bridge::StdinEof>(*subsequent)) break;
  }
  return relayed;
}

bridge::Launch SomeLaunch() {
  bridge::Launch launch;
  launch.pid = 4711;
  launch.exe_name = "C:\\agent\\ombrix.exe";
  launch.workdir = "C:\\work";
  launch.args = {"-N", "", "-f", "key"};
  launch.environment = {{"Path", "C:\\Windows"}};
  return launch;
}

constexpr const char* kLauncher = "C:\\Users\\me\\bridge\\abc-XYZ12345.cmd";

TEST(BridgeClient, AClosedPipeEndsWith76AndItsName) {
  DescriptorHost host;
  host.refuse_connect = true;
  auto end = RunBridgeClient(host, kLauncher, SomeLaunch());
  EXPECT_EQ(end.status, 76);
  EXPECT_FALSE(end.pump.joinable());
  EXPECT_EQ(host.connected_to, "\\\\.\\pipe\\ombrix-cli-abc-XYZ12345");
  EXPECT_EQ(host.written(2), "Could not connect to main ombrix instance through named pipe \\\\.\\pipe\\ombrix-cli-abc-XYZ12345\n");
}

TEST(BridgeClient, RelaysLaunchInputAndOutputUntilTheExitCode) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<bridge::SubsequentMessage> relayed;
  };
  const std::string full(512, 'x');
  const Case cases[] = {
      {"empty input: the end mark alone", "", {bridge::StdinEof{}}},
      {"exactly 512 bytes: one chunk, then the mark", full, {bridge::Stdin{full}, bridge::StdinEof{}}},
      {"515 bytes: 512 and 3", full + "abc", {bridge::Stdin{full}, bridge::Stdin{"abc"}, bridge::StdinEof{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorHost host;
    std::vector<bridge::SubsequentMessage> relayed;
    std::thread agent([&] {
      auto first = NextFromCommand(host.agent());
      ASSERT_TRUE(first && std::holds_alternative<bridge::Launch>(*first));
      EXPECT_EQ(std::get<bridge::Launch>(*first), SomeLaunch());
      relayed = RelayedInput(host.agent());
      SendToCommand(host.agent(), bridge::Stdout{"out"});
      SendToCommand(host.agent(), bridge::Stderr{"err"});
      SendToCommand(host.agent(), bridge::ExitCode{300});  // only its low byte is the status
    });
    // The input is written whole and ended before the pump reads it: its chunks are then full ones.
    host.Type(c.input);
    host.EndInput();
    auto end = RunBridgeClient(host, kLauncher, SomeLaunch());
    agent.join();
    end.pump.join();
    EXPECT_EQ(end.status, 300 & 0xFF);
    EXPECT_EQ(relayed, c.relayed);
    EXPECT_EQ(host.written(1), "out");
    EXPECT_EQ(host.written(2), "err");
  }
}

TEST(BridgeClient, TheAgentGoingOrFailingOutputEndTheClient) {
  struct Case {
    const char* name;
    bool refuse_output;
    std::function<void(DescriptorHost&)> agent;
    int status;
  };
  const Case cases[] = {
      {"the pipe ends before an exit code", false, [](DescriptorHost& host) { host.CloseAgent(); }, 76},
      {"a frame that is not a message", false,
       [](DescriptorHost& host) { ASSERT_TRUE(WriteAll(host.agent(), bridge::Frame("{\"Nothing\":1}"))); }, 76},
      {"a frame above the limit", false,
       [](DescriptorHost& host) { ASSERT_TRUE(WriteAll(host.agent(), std::string("\x01\x00\x00\x00", 4))); }, 76},
      {"standard output cannot be written", true,
       [](DescriptorHost& host) { SendToCommand(host.agent(), bridge::Stdout{"lost"}); }, 74},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorHost host;
    host.refuse_output = c.refuse_output;
    ASSERT_NO_FATAL_FAILURE(c.agent(host));
    auto end = RunBridgeClient(host, kLauncher, SomeLaunch());
    EXPECT_EQ(end.status, c.status);
    host.EndInput();  // the pump ends at the end of its input, whether or not its mark can be sent
    if (end.pump.joinable()) end.pump.join();
  }
}

}  // namespace
