#pragma once
// The daemon's WebSocket client runner: one attempt of one connection, typed channels for its life.
// A call never retries by itself; the caller asks isRetryableWebSocketFailure and calls again.
//
//   co_await WsFuncs::clientWebSocketInOut(client, "ws://localhost/agent/stream", InOutSerializers<Event, Command>(),
//       [](Channel<Event> incoming, Channel<Command> outgoing) -> Task<void> { ... });

#include "daemon/endpoints/runtime/client/http_client.h"
#include "daemon/endpoints/runtime/json/serializers.h"
#include "daemon/endpoints/runtime/shared/channels.h"

#include <exception>
#include <functional>
#include <string>

namespace app::daemon::endpoints::runtime::client {

using shared::Channel;
using shared::Duplex;
using shared::RawDuplex;
using shared::WsDuplexSerializers;

struct WsFuncs {
  // The daemon only receives: handler(incoming).
  template <class In, class Handler>
  static Task<void> clientWebSocketIn(HttpClient& client, std::string url, shared::InSerializers<In> serializers, Handler handler) {
    WsDuplexSerializers<shared::InSerializers<In>> duplexSerializers(std::move(serializers));
    auto typed = [handler = std::move(handler)](const Duplex<In, shared::Nothing>& duplex) { return handler(duplex.incoming()); };
    co_await tryWebsocket(client, std::move(url), false, std::move(duplexSerializers), std::move(typed));
  }

  // Both ways: handler(incoming, outgoing).
  template <class In, class Out, class Handler>
  static Task<void> clientWebSocketInOut(HttpClient& client, std::string url, shared::InOutSerializers<In, Out> serializers,
                                         Handler handler) {
    WsDuplexSerializers<shared::InOutSerializers<In, Out>> duplexSerializers(std::move(serializers));
    auto typed = [handler = std::move(handler)](const Duplex<In, Out>& duplex) {
      return handler(duplex.incoming(), duplex.outgoing());
    };
    co_await tryWebsocket(client, std::move(url), true, std::move(duplexSerializers), std::move(typed));
  }

  // Typed form: the typed exchange around `handler`, which takes the typed Duplex.
  template <class Bundle, class Handler>
  static Task<void> tryWebsocket(HttpClient& client, std::string url, bool outgoing, WsDuplexSerializers<Bundle> serializers,
                                 Handler handler) {
    // Named: see the note on co_await operands in ws_connection.cpp.
    std::function<Task<void>(RawDuplex)> raw = [serializers = std::move(serializers), handler = std::move(handler)](RawDuplex duplex) {
      return shared::ChannelsFuncs::channelInOut(std::move(duplex), serializers, handler);
    };
    co_await tryWebsocket(client, std::move(url), outgoing, std::move(raw));
  }

  // Raw form: opens the connection, runs the frame reader, the frame writer (when sending) and the
  // handler, and returns when they have ended. Fails with the handler's failure, with the
  // IncomingChannelClosed of a close other than normal, or with the connection's failure.
  static Task<void> tryWebsocket(HttpClient& client, std::string url, bool outgoing, std::function<Task<void>(RawDuplex)> rawHandler);

  // Whether a failed call is worth another attempt: a connection error anywhere in the causes, a
  // close with 1001, 1006, 1012 or 1013, or the "Ping timeout" input/output error.
  static bool isRetryableWebSocketFailure(const std::exception_ptr& failure);
};

}  // namespace app::daemon::endpoints::runtime::client
