#include "ombrix/service/tunnels/tcp_tunnel.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cerrno>
#include <vector>

#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/system/host_resolver.h"

namespace ombrix::service::tunnels {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kToClient = "Ombrix-side connection -> IDE-side connection: ";
constexpr std::string_view kToSocket = "IDE-side connection -> Ombrix-side connection: ";

// "[::1]" names the literal ::1, as "[::1]:port" would.
std::string Unbracketed(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

void ShutDownOutput(Connection& connection, error_code& error) {
  connection.socket.shutdown(Tcp::socket::shutdown_send, error);
  if (error == asio::error::not_connected) error = {};
}

}  // namespace

ForwardingAddress ForwardingAddressOf(const protocol::RemoteAddress& address) {
  ForwardingAddress result;
  result.host = address.host;
  result.port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(address.port) & 0xFFFF);
  switch (address.ip_protocol) {
    case 0: result.preference = AddressPreference::kPreferV4; break;
    case 1: result.preference = AddressPreference::kPreferV6; break;
    default: result.preference = AddressPreference::kUseSystemDefault; break;
  }
  if (address.timeout_ms >= 0) result.timeout = std::chrono::milliseconds(address.timeout_ms);
  return result;
}

asio::awaitable<std::variant<Tcp::endpoint, ForwardingError>> ResolveForwardingAddress(const ForwardingAddress& address) {
  std::vector<Tcp::endpoint> endpoints;
  std::string host = Unbracketed(address.host);
  std::uint16_t port = address.port;
  // Named: g++ 12 may destroy a lambda temporary inside a co_await expression twice.
  auto look_up = [host, port] { return system::ResolveHostAddresses(host, port); };
  try {
    endpoints = co_await lifecycle::RunBlocking(look_up);
  } catch (const system::HostResolutionError& error) {
    co_return OtherForwardingError(std::string("failed to lookup address information: ") + error.what());
  }
  const bool v6_first = address.preference == AddressPreference::kPreferV6;
  std::stable_sort(endpoints.begin(), endpoints.end(), [v6_first](const Tcp::endpoint& a, const Tcp::endpoint& b) {
    return v6_first ? (a.address().is_v6() && !b.address().is_v6()) : (a.address().is_v4() && !b.address().is_v4());
  });
  if (endpoints.empty()) co_return ForwardingError{ForwardingErrorKind::kUnresolvableAddress, {}};
  co_return endpoints.front();
}

std::string ByteList(const protocol::Bytes& bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(bytes[i]);
  }
  return text + "]";
}

asio::awaitable<void> CopySocketToClient(ConnectionPtr connection, std::shared_ptr<OutputQueue::Sender> output) {
  std::vector<std::uint8_t> buffer(kReadChunk, 0);
  for (;;) {
    error_code error;
    std::size_t n = co_await connection->socket.async_read_some(asio::buffer(buffer),
                                                                asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof || (!error && n == 0)) {
      OMBRIX_TRACE(kTcpTarget, std::string(kToClient) + "Sending stop signal");
      TunnelOutput stop = OutputStop{};
      const bool sent = co_await output->Send(std::move(stop));
      if (!sent)
        OMBRIX_INFO(kTcpTarget, "Error during emission of 'stop': channel closed");
      co_return;
    }
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      OMBRIX_TRACE(kTcpTarget, std::string(kToClient) + "Received error from connection: " + ErrorText(error));
      TunnelOutput failure = ExchangeErrorOf(error);
      const bool sent = co_await output->Send(std::move(failure));
      if (!sent)
        OMBRIX_INFO(kTcpTarget, "Error during sending of communication error: channel closed");
      co_return;
    }
    protocol::Bytes chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    if (logging::Enabled(logging::Level::Trace, kTcpTarget))
      OMBRIX_TRACE(kTcpTarget, std::string(kToClient) + "Sending " + std::to_string(n) +
                                   " bytes to connection: " + ByteList(chunk));
    const bool sent = co_await output->Send(std::move(chunk));
    if (!sent)
      OMBRIX_INFO(kTcpTarget, "Error during sending of payload: channel closed");
  }
}

asio::awaitable<void> CopyClientToSocket(ConnectionPtr connection, std::shared_ptr<InputQueue::Receiver> input,
                                         lifecycle::TaskHandle reading_side) {
  for (;;) {
    auto item = co_await input->Receive();
    if (!item) {
      OMBRIX_TRACE(kTcpTarget, std::string(kToSocket) + "Client closed input stream");
      break;
    }
    if (auto* data = std::get_if<protocol::Bytes>(&*item)) {
      if (logging::Enabled(logging::Level::Trace, kTcpTarget))
        OMBRIX_TRACE(kTcpTarget, std::string(kToSocket) + "Writing data back to client: " + ByteList(*data));
      error_code error;
      co_await asio::async_write(connection->socket, asio::buffer(*data),
                                 asio::redirect_error(asio::use_awaitable, error));
      if (error) OMBRIX_INFO(kTcpTarget, "Error during send: " + ErrorText(error));
    } else if (std::holds_alternative<CloseOutput>(*item)) {
      OMBRIX_TRACE(kTcpTarget, std::string(kToSocket) + "Received close input signal; Closing output part of tunnel");
      error_code error;
      ShutDownOutput(*connection, error);
      if (error) {
        OMBRIX_INFO(kTcpTarget, "Error during closing output: " + ErrorText(error));
      } else {
        connection->output_shut_down = true;
      }
    } else {
      OMBRIX_TRACE(kTcpTarget, std::string(kToSocket) + "Received stop signal; Closing tunnel");
      reading_side.Cancel();
      break;
    }
  }
  reading_side.Detach();
  if (!connection->output_shut_down) {
    error_code ignored;
    connection->socket.shutdown(Tcp::socket::shutdown_send, ignored);
  }
}

lifecycle::TaskHandle StartReading(const ConnectionPtr& connection, std::shared_ptr<OutputQueue::Sender> output) {
  return lifecycle::SpawnCancellable(lifecycle::InCurrentSpan(connection->strand),
                                     CopySocketToClient(connection, std::move(output)));
}

void StartWriting(const ConnectionPtr& connection, std::shared_ptr<InputQueue::Receiver> input,
                  lifecycle::TaskHandle reading_side) {
  asio::co_spawn(lifecycle::InCurrentSpan(connection->strand),
                 CopyClientToSocket(connection, std::move(input), std::move(reading_side)),
                 lifecycle::PanicOnFailure);
}

}  // namespace ombrix::service::tunnels
