#pragma once
// The two forwarding directions of a connected command, over the connection's byte stream (a
// Unix-domain socket, or a named pipe on Windows): frames to the command from its to-command
// channel, frames from the command into its from-command channel.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string>

#include "ombrix/logging/log.h"
#include "ombrix/service/bridge/bridge_service.h"
#include "ombrix/service/bridge/wire.h"
#include "ombrix/transport/os_error.h"

namespace ombrix::bridge {

inline constexpr std::string_view kBridgeTarget = "ombrix_service::external_cli";

// The next frame's payload; none at a clean end of the stream (at a frame boundary).
template <class Stream>
boost::asio::awaitable<std::optional<std::string>> ReadFrame(Stream& stream) {
  namespace asio = boost::asio;
  unsigned char header[4];
  boost::system::error_code error;
  std::size_t got = co_await asio::async_read(stream, asio::buffer(header), asio::redirect_error(asio::use_awaitable, error));
  if ((error == asio::error::eof || error == asio::error::broken_pipe) && got == 0) co_return std::nullopt;
  if (error == asio::error::eof || error == asio::error::broken_pipe) throw BridgeProtocolError("bytes remaining on stream");
  if (error) throw BridgeProtocolError(transport::ErrorCodeText(error));
  std::string payload(FrameLength(header), '\0');
  co_await asio::async_read(stream, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, error));
  if (error == asio::error::eof || error == asio::error::broken_pipe) throw BridgeProtocolError("bytes remaining on stream");
  if (error) throw BridgeProtocolError(transport::ErrorCodeText(error));
  co_return payload;
}

// `Connection` has `stream` and EndSending(error_code&), which ends the direction towards the
// command once its channel has closed.
template <class Connection>
boost::asio::awaitable<void> ForwardMessagesToExternalCli(std::shared_ptr<Connection> connection,
                                                          std::shared_ptr<ToCommandQueue::Receiver> to) {
  namespace asio = boost::asio;
  try {
    while (auto message = co_await to->Receive()) {
      OMBRIX_TRACE("ombrix::-ext_cli", "Forwarding message to external cli: " + DebugText(*message));
      std::string frame = Frame(Encode(*message));
      boost::system::error_code error;
      co_await asio::async_write(connection->stream, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, error));
      if (error) throw BridgeProtocolError(transport::ErrorCodeText(error));
    }
    boost::system::error_code error;
    connection->EndSending(error);
    if (error) throw BridgeProtocolError(transport::ErrorCodeText(error));
  } catch (const BridgeProtocolError& error) {
    OMBRIX_WARN(kBridgeTarget, "Failed to forward messages to external cli.", {logging::Str("error", error.what())});
  }
}

template <class Connection>
boost::asio::awaitable<void> ForwardMessagesFromExternalCli(std::shared_ptr<Connection> connection,
                                                            std::shared_ptr<FromCommandQueue::Sender> from) {
  try {
    while (auto payload = co_await ReadFrame(connection->stream)) {
      auto message = DecodeFromCommand(*payload);
      if (std::holds_alternative<Launch>(message)) throw BridgeProtocolError("Launch message should be sent only once");
      auto subsequent = std::get<SubsequentMessage>(std::move(message));
      const bool sent = co_await from->Send(std::move(subsequent));
      if (!sent) throw BridgeProtocolError("Failed to send message from external cli: channel closed");
    }
  } catch (const BridgeProtocolError& error) {
    OMBRIX_WARN(kBridgeTarget, "Failed to forward messages from external cli.", {logging::Str("error", error.what())});
  }
}

}  // namespace ombrix::bridge
