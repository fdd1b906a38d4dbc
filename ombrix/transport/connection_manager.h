#pragma once
// The multi-transport server: gRPC over the standard streams and over the virtual-socket and
// Unix-domain listeners that the client asks for later, and beside them the binary side channel, a
// pool of plain connections that carry large payloads as frames named by id.

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/transport/http2_server.h"
#include "ombrix/transport/incoming_storage.h"
#include "ombrix/transport/platform/virtual_sockets.h"
#include "ombrix/transport/shutdown.h"
#include "ombrix/transport/vsock.h"

namespace ombrix::transport {

// A binary frame's header, both directions: id, then payload length, both 64-bit big-endian.
inline constexpr std::size_t kBinaryFrameHeaderSize = 16;
// A client's frame that declares more is refused before any room is made for its payload.
inline constexpr std::uint64_t kMaxBinaryFramePayload = 256ull << 20;
// Payloads below this travel inline in the gRPC answer.
inline constexpr std::size_t kBinaryInlineThreshold = 4096;

std::string EncodeBinaryFrameHeader(std::uint64_t id, std::uint64_t length);

struct VsockTransportPair {
  std::uint32_t grpc = 0;
  std::optional<std::uint32_t> binary;
};
struct UnixTransportPair {
  std::string grpc;
  std::string binary;
};
// "TransportPair { grpc: 5, binary: Some(6) }" and "TransportPair { grpc: "/d/grpc", binary: "/d/bin" }".
std::string DebugString(const VsockTransportPair& pair);
std::string DebugString(const UnixTransportPair& pair);

// A payload answered inline, or the id of the binary frame that carries it.
struct BinaryId {
  std::uint64_t id = 0;
};
using DataOrBinaryId = std::variant<std::vector<std::uint8_t>, BinaryId>;

struct ConnectionManagerOptions {
  // Binds a listener of the virtual-socket family and reports its port.
  std::function<GenericAcceptor(const boost::asio::any_io_executor&, std::uint32_t& port)> bind_vsock =
      &BindVsockListener;
  // Refuses every virtual-socket set-up before anything is bound (the Windows build has none).
  bool refuse_virtual_sockets = platform::kVirtualSocketsRefused;
  // The agent's executable; its directory holds the Unix sockets.
  std::function<std::string()> executable_path;  // unset: /proc/self/exe
  int in = 0;   // standard input
  int out = 1;  // standard output
#ifndef _WIN32
  uid_t allowed_uid;  // peers of Unix sockets must run as this user; unset means the agent's own
#endif
  ConnectionManagerOptions();
};

class ConnectionManager {
 public:
  ConnectionManager(const boost::asio::any_io_executor& executor, ShutdownSignal shutdown,
                    ConnectionManagerOptions options = {});

  // The gRPC connections, every one traced: the standard streams first, then those accepted on the
  // listeners. Ends once the agent is shutting down.
  std::unique_ptr<ConnectionSource> Incoming() const;

  // Binds the gRPC and binary virtual-socket listeners once; later calls answer the same ports.
  // Throws std::system_error when the gRPC listener cannot be bound, and
  // platform::VirtualSocketsRefusedError where they are refused.
  VsockTransportPair InitializeVirtualSockets() const;
  // Binds the sockets "grpc" and "bin" beside the executable once; later calls answer the same
  // paths. Throws std::system_error.
  UnixTransportPair InitializeUnixSockets() const;

  // The client's payload of `id` (see IncomingStorage::Receive).
  boost::asio::awaitable<std::optional<SharedBytes>> ReceiveBinary(std::uint64_t id) const;
  // Sends `payload` as one frame on the next free binary connection, waiting for one without limit,
  // and answers its id at once; the frame is written by a task of its own.
  boost::asio::awaitable<std::uint64_t> SendBinary(SharedBytes payload) const;
  // Inline below 4096 bytes or while no binary connection has been accepted, else sent as a binary
  // frame (waiting for a free connection when every one is busy).
  boost::asio::awaitable<DataOrBinaryId> DataOrBinary(SharedBytes payload) const;

  // Serves binary connections of `listener` under `label` until it ends or the agent shuts down.
  // Public for the listener set-up above and for tests.
  void ServeBinaryListener(std::unique_ptr<ConnectionSource> listener, std::string label) const;

  IncomingStorage& storage() const;
  std::size_t free_binary_writers() const;

  struct State;

 private:
  ShutdownSignal shutdown_;
  std::shared_ptr<State> state_;
};

}  // namespace ombrix::transport
