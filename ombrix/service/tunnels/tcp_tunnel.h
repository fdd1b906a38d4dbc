#pragma once
// What both directions of TCP forwarding share: the reading of a forwarding address, its resolution,
// and the two copy loops of a forwarded connection. The reading loop sends what the socket gives
// towards the client as TunnelOutput; the writing loop writes the client's TunnelInput into the
// socket. Each loop talks to one bounded channel of capacity 1; both run on the connection's strand,
// so the socket they share is never used from two threads at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/bounded_queue.h"
#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/tunnels/forwarding_error.h"

namespace ombrix::service::tunnels {

using Tcp = boost::asio::ip::tcp;

inline constexpr std::string_view kTcpTarget = "ombrix_service::tcp";
inline constexpr std::size_t kReadChunk = 4096;

enum class AddressPreference { kPreferV4, kPreferV6, kUseSystemDefault };

struct ForwardingAddress {
  std::string host;
  std::uint16_t port = 0;
  AddressPreference preference = AddressPreference::kUseSystemDefault;
  // No limit for a negative time-out.
  std::optional<std::chrono::milliseconds> timeout;
};
// The low 16 bits of the port; an unknown preference is UseSystemDefault.
ForwardingAddress ForwardingAddressOf(const protocol::RemoteAddress& address);

// The first address of the resolver's answer, IPv6 first for PreferV6 and IPv4 first otherwise (the
// resolver's order within a family). A literal address is used as it is.
boost::asio::awaitable<std::variant<Tcp::endpoint, ForwardingError>> ResolveForwardingAddress(
    const ForwardingAddress& address);

// Reading loop -> client.
struct OutputStop {};
using TunnelOutput = std::variant<protocol::Bytes, OutputStop, protocol::TcpExchangeError>;
// Client -> writing loop.
struct CloseOutput {};
struct Abort {};
using TunnelInput = std::variant<protocol::Bytes, CloseOutput, Abort>;

using OutputQueue = lifecycle::BoundedQueue<TunnelOutput>;
using InputQueue = lifecycle::BoundedQueue<TunnelInput>;

// A forwarded connection: its socket and the strand its loops run on. The socket closes once both
// loops have let it go.
struct Connection {
  explicit Connection(Tcp::socket connected) : socket(std::move(connected)), strand(socket.get_executor()) {}
  Tcp::socket socket;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  bool output_shut_down = false;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Reads chunks of at most 4096 bytes and sends them as data; ends after Stop (end of stream) or an
// error. A chunk that cannot be delivered is dropped and reading goes on until the stream ends.
boost::asio::awaitable<void> CopySocketToClient(ConnectionPtr connection, std::shared_ptr<OutputQueue::Sender> output);

// Writes data, shuts down the sending direction on CloseOutput, and on Abort cancels `reading_side`
// and ends; it also ends when the channel ends, leaving `reading_side` to run. On its end the sending
// direction is shut down unless CloseOutput did it.
boost::asio::awaitable<void> CopyClientToSocket(ConnectionPtr connection, std::shared_ptr<InputQueue::Receiver> input,
                                                lifecycle::TaskHandle reading_side);

// The reading loop as a task on the connection's strand; the writing loop beside it.
lifecycle::TaskHandle StartReading(const ConnectionPtr& connection, std::shared_ptr<OutputQueue::Sender> output);
void StartWriting(const ConnectionPtr& connection, std::shared_ptr<InputQueue::Receiver> input,
                  lifecycle::TaskHandle reading_side);

// "[1, 2, 3]"
std::string ByteList(const protocol::Bytes& bytes);

}  // namespace ombrix::service::tunnels
