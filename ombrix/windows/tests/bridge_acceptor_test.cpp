// The accept loop of the bridge's named pipe over a stand-in endpoint: a client that connects and
// sends nothing is read on its own thread, so the next client is served meanwhile; the first
// message's failures; the end by cancellation and by an instance that cannot be made.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "ombrix/windows/bridge_acceptor.h"

namespace {

using namespace ombrix::windows;

std::string Frame(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)} + payload;
}

// Clients scripted in turn: what each one sends (read in pieces), whether it holds its first read
// until released, then the end of the loop (cancellation or a failed instance).
class StandInEndpoint : public PipeEndpoint {
 public:
  struct Client {
    std::string bytes;
    bool holds = false;  // its read waits until Release(); then it reports the time limit
  };
  std::deque<Client> clients;
  bool fail_instances = false;
  std::vector<bool> created_first;

  std::variant<Instance, WindowsFailure> Create(bool first) override {
    std::lock_guard lock(mutex_);
    created_first.push_back(first);
    if (fail_instances && clients.empty()) return WindowsFailure::System(123);
    return reinterpret_cast<Instance>(++next_);
  }
  std::variant<bool, WindowsFailure> AwaitClient(Instance instance) override {
    std::lock_guard lock(mutex_);
    if (clients.empty()) return false;
    connected_[instance] = clients.front();
    clients.pop_front();
    return true;
  }
  std::variant<std::optional<std::string>, WindowsFailure> Read(Instance instance, std::size_t size, std::uint32_t) override {
    std::unique_lock lock(mutex_);
    auto& client = connected_[instance];
    if (client.holds) {
      released_.wait(lock, [&] { return released; });
      return std::optional<std::string>();
    }
    std::string chunk = client.bytes.substr(0, std::min<std::size_t>(size, 3));  // in small pieces
    client.bytes.erase(0, chunk.size());
    return std::optional(chunk);
  }
  void Close(Instance instance) override {
    std::lock_guard lock(mutex_);
    closed.push_back(reinterpret_cast<std::uintptr_t>(instance));
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released = true;
    released_.notify_all();
  }
  std::vector<std::uintptr_t> closed;
  bool released = false;

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::uintptr_t next_ = 0;
  std::map<Instance, Client> connected_;
};

struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> warnings;
  std::vector<std::string> frames;
};

AcceptorEvents EventsInto(Seen& seen, StandInEndpoint& endpoint, bool release_on_frame) {
  return AcceptorEvents{
      [&seen](const std::string& message, const std::string& error) {
        std::lock_guard lock(seen.mutex);
        seen.warnings.emplace_back(message, error);
      },
      [&seen, &endpoint, release_on_frame](PipeEndpoint::Instance, std::string payload) {
        {
          std::lock_guard lock(seen.mutex);
          seen.frames.push_back(std::move(payload));
        }
        if (release_on_frame) endpoint.Release();
      }};
}

TEST(BridgeAcceptor, AClientThatSendsNothingHoldsUpNoOther) {
  StandInEndpoint endpoint;
  endpoint.clients = {{"", true}, {Frame("launch of the second"), false}};
  Seen seen;
  // The held client is let go only once the second one's frame has arrived.
  ServeBridgePipe(endpoint, "\\\\.\\pipe\\ombrix-cli-x", EventsInto(seen, endpoint, true));
  EXPECT_EQ(seen.frames, std::vector<std::string>{"launch of the second"});
  ASSERT_EQ(seen.warnings.size(), 1u);
  EXPECT_EQ(seen.warnings[0].first, "Could not read launch data from named pipe.");
  EXPECT_EQ(seen.warnings[0].second, "timed out waiting for the launch message");
  // Only the first instance claims the name; the held client's instance and the last one closed.
  EXPECT_EQ(endpoint.created_first, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(endpoint.closed.size(), 2u);
}

TEST(BridgeAcceptor, FirstMessageFailuresAndTheEnds) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"", "First message from the external cli was None"},
      {Frame("cut").substr(0, 5), "bytes remaining on stream"},
      {std::string("\x01\x00\x00\x00", 4), "frame size too big"},
  };
  for (const auto& c : cases) {
    StandInEndpoint endpoint;
    endpoint.clients = {{c.bytes, false}};
    Seen seen;
    ServeBridgePipe(endpoint, "p", EventsInto(seen, endpoint, false));
    EXPECT_TRUE(seen.frames.empty());
    ASSERT_EQ(seen.warnings.size(), 1u) << c.error;
    EXPECT_EQ(seen.warnings[0], (std::pair<std::string, std::string>{"Could not read launch data from named pipe.", c.error}));
  }
  StandInEndpoint failing;
  failing.fail_instances = true;
  Seen seen;
  ServeBridgePipe(failing, "\\\\.\\pipe\\ombrix-cli-y", EventsInto(seen, failing, false));
  ASSERT_EQ(seen.warnings.size(), 1u);
  EXPECT_EQ(seen.warnings[0].first, "Failed to create named pipe instance for \\\\.\\pipe\\ombrix-cli-y");
  EXPECT_EQ(seen.warnings[0].second, "0x8007007B");
}

}  // namespace
