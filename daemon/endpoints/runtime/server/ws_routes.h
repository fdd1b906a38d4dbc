#pragma once
// WebSocket routes of the local API: one JSON text frame per message, three tasks per connection
// (path + " incoming", " outgoing", " handler"), and one error-log entry and one close frame (1011,
// or 1003 for a frame on a route that takes none) for a connection that fails.
//
//   WsFuncs::serverWebSocketOut(routing, "/test/events", OutSerializers<Event>(),
//       [](Call& call, Channel<Event> outgoing) -> Task<void> {
//         Event event{...};                      // named: GCC 12 mishandles class temporaries in co_await
//         co_await outgoing.Send(std::move(event));
//       });

#include "daemon/endpoints/runtime/json/serializers.h"
#include "daemon/endpoints/runtime/server/close_message.h"
#include "daemon/endpoints/runtime/server/http_server.h"
#include "daemon/endpoints/runtime/shared/channels.h"

#include <functional>
#include <string>

namespace app::daemon::endpoints::runtime::server {

using shared::Channel;
using shared::Duplex;
using shared::RawDuplex;
using shared::WsConnection;
using shared::WsDuplexSerializers;

struct WsFuncs {
  // The client sends, the daemon reads: handler(call, incoming).
  template <class In, class Handler>
  static void serverWebSocketIn(Routing& route, std::string path, shared::InSerializers<In> serializers, Handler handler) {
    install(route, std::move(path), std::move(serializers), true, false,
            [handler](Call& call, const Duplex<In, shared::Nothing>& duplex) { return handler(call, duplex.incoming()); });
  }
  // The daemon sends: handler(call, outgoing).
  template <class Out, class Handler>
  static void serverWebSocketOut(Routing& route, std::string path, shared::OutSerializers<Out> serializers, Handler handler) {
    install(route, std::move(path), std::move(serializers), false, true,
            [handler](Call& call, const Duplex<shared::Nothing, Out>& duplex) { return handler(call, duplex.outgoing()); });
  }
  // Both ways: handler(call, incoming, outgoing).
  template <class In, class Out, class Handler>
  static void serverWebSocketInOut(Routing& route, std::string path, shared::InOutSerializers<In, Out> serializers,
                                   Handler handler) {
    install(route, std::move(path), std::move(serializers), true, true, [handler](Call& call, const Duplex<In, Out>& duplex) {
      return handler(call, duplex.incoming(), duplex.outgoing());
    });
  }

  // Typed form: the typed exchange around `handler`, which takes the typed Duplex.
  template <class Bundle, class Handler>
  static Task<void> serverWebSocket(WsConnection& connection, std::string path, WsDuplexSerializers<Bundle> serializers,
                                    bool incoming, bool outgoing, Handler handler) {
    // Named: see the note on co_await operands in ws_connection.cpp.
    std::function<Task<void>(RawDuplex)> raw = [serializers = std::move(serializers), handler = std::move(handler)](RawDuplex duplex) {
      return shared::ChannelsFuncs::channelInOut(std::move(duplex), serializers, handler);
    };
    co_await serverWebSocket(connection, std::move(path), incoming, outgoing, std::move(raw));
  }

  // Raw form: runs the connection's three tasks; returns when they have ended.
  static Task<void> serverWebSocket(WsConnection& connection, std::string path, bool incoming, bool outgoing,
                                    std::function<Task<void>(RawDuplex)> rawHandler);

  // Runs `block` in a task scope; a failure is logged and closes the connection with 1011, unless the
  // connection's own task is being cancelled, whose cancellation then passes on.
  static Task<void> handleExceptions(WsConnection& connection, std::function<Task<void>(quill::runtime::Scope)> block);

  static std::string closeMessage(const std::exception_ptr& failure) { return CloseMessage(failure); }

 private:
  template <class Bundle, class TypedHandler>
  static void install(Routing& route, std::string path, Bundle bundle, bool incoming, bool outgoing, TypedHandler typed) {
    route.webSocket(path, [path, bundle, incoming, outgoing, typed](Call& call, WsConnection& connection) -> Task<void> {
      WsDuplexSerializers<Bundle> serializers(bundle);
      auto typedHandler = [&call, typed](const auto& duplex) { return typed(call, duplex); };
      co_await serverWebSocket(connection, path, std::move(serializers), incoming, outgoing, std::move(typedHandler));
    });
  }
};

}  // namespace app::daemon::endpoints::runtime::server
