#pragma once
// The standard streams as one HTTP/2 connection, and the one-byte transport exchange on them.

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>
#include <variant>

#include "ombrix/transport/http2_server.h"
#include "ombrix/transport/shutdown.h"

namespace ombrix::transport {

inline constexpr std::string_view kTransportOffer = "stdio,vsock,tcp|";

struct ExchangeError {
  std::string text;
};

// Writes the offer to `out`, reads one choice byte from `in` and answers the transport's name.
// Reads exactly one byte, so whatever the client sends next stays for the chosen transport.
std::variant<std::string, ExchangeError> RunProtocolExchange(int in = 0, int out = 1);

// Standard input and output (or any two descriptors) as one connection. The end of the input, and
// the server's shutdown of the write side, mark the agent as shutting down.
ByteStreamPtr MakeStdioConnection(const boost::asio::any_io_executor& executor, ShutdownSignal shutdown, int in = 0,
                                  int out = 1);

// Offers its one connection, and offers it again once the server has shut the last offer down (a
// new HTTP/2 connection over the same streams); in between, a poll waits until it is cancelled.
class SingleShotSource : public ConnectionSource {
 public:
  explicit SingleShotSource(ByteStreamPtr connection);
  ~SingleShotSource() override;
  boost::asio::awaitable<ByteStreamPtr> Next() override;

  struct Slot;

 private:
  std::shared_ptr<Slot> slot_;
};

}  // namespace ombrix::transport
