#include "ombrix/windows/bridge_acceptor.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace ombrix::windows {

namespace {

struct Exact {
  std::optional<std::string> bytes;
  std::string failure;  // why there are none
};

// Exactly `size` bytes within what is left of the limit, or why not.
Exact ReadExactly(PipeEndpoint& endpoint, PipeEndpoint::Instance instance, std::size_t size,
                  std::chrono::steady_clock::time_point deadline, bool at_start) {
  const Exact timed_out{std::nullopt, "timed out waiting for the launch message"};
  std::string bytes;
  while (bytes.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return timed_out;
    auto read = endpoint.Read(instance, size - bytes.size(), static_cast<std::uint32_t>(left.count()));
    if (auto* failure = std::get_if<WindowsFailure>(&read)) return {std::nullopt, TextOf(*failure)};
    auto& chunk = std::get<std::optional<std::string>>(read);
    if (!chunk) return timed_out;
    if (chunk->empty())
      return {std::nullopt, at_start && bytes.empty() ? "First message from the external cli was None" : "bytes remaining on stream"};
    bytes += *chunk;
  }
  return {std::move(bytes), {}};
}

void Handshake(PipeEndpoint& endpoint, PipeEndpoint::Instance instance, const AcceptorEvents& events, std::uint32_t limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  auto refuse = [&](const std::string& error) {
    events.warn("Could not read launch data from named pipe.", error);
    endpoint.Close(instance);
  };
  auto header = ReadExactly(endpoint, instance, 4, deadline, true);
  if (!header.bytes) return refuse(header.failure);
  const std::string& h = *header.bytes;
  const std::size_t length = (std::size_t{static_cast<unsigned char>(h[0])} << 24) | (std::size_t{static_cast<unsigned char>(h[1])} << 16) |
                             (std::size_t{static_cast<unsigned char>(h[2])} << 8) | static_cast<unsigned char>(h[3]);
  if (length > kFrameLimit) return refuse("frame size too big");
  auto payload = ReadExactly(endpoint, instance, length, deadline, false);
  if (!payload.bytes) return refuse(payload.failure);
  events.first_frame(instance, std::move(*payload.bytes));
}

// A handshake's thread and whether its body has ended; finished ones are joined as the loop goes
// on, so a long-lived bridge does not keep one ended thread per client it has served.
struct HandshakeThread {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

void JoinFinished(std::vector<HandshakeThread>& handshakes) {
  std::erase_if(handshakes, [](HandshakeThread& handshake) {
    if (!handshake.done->load()) return false;
    handshake.thread.join();
    return true;
  });
}

}  // namespace

void ServeBridgePipe(PipeEndpoint& endpoint, const std::string& pipe_name, const AcceptorEvents& events,
                     std::uint32_t launch_read_limit_ms) {
  std::vector<HandshakeThread> handshakes;
  for (bool first = true;; first = false) {
    auto created = endpoint.Create(first);
    if (auto* failure = std::get_if<WindowsFailure>(&created)) {
      events.warn("Failed to create named pipe instance for " + pipe_name, TextOf(*failure));
      break;
    }
    auto instance = std::get<PipeEndpoint::Instance>(created);
    auto connected = endpoint.AwaitClient(instance);
    if (auto* failure = std::get_if<WindowsFailure>(&connected)) {
      events.warn("Failed to accept named pipe connection on " + pipe_name, TextOf(*failure));
      endpoint.Close(instance);
      continue;
    }
    if (!std::get<bool>(connected)) {
      endpoint.Close(instance);
      break;
    }
    JoinFinished(handshakes);
    HandshakeThread handshake;
    handshake.thread = std::thread([&endpoint, instance, &events, launch_read_limit_ms, done = handshake.done] {
      Handshake(endpoint, instance, events, launch_read_limit_ms);
      done->store(true);
    });
    handshakes.push_back(std::move(handshake));
  }
  for (auto& handshake : handshakes) handshake.thread.join();
}

}  // namespace ombrix::windows
