#pragma once
// One WebSocket connection over a stream socket (Unix-domain or TCP), as the WebSocket layer of both the server and
// the client: it answers ping, pong and close frames itself, pings the peer every period and gives up
// on a peer that leaves a ping unanswered past the time-out (close 1011 "Ping timeout"), and hands the
// data frames to its incoming channel.
//
// Every operation on the Beast stream runs on the reactor thread, through tasks on ReactorDispatcher();
// the routes and handlers talk to the connection through its channels and awaitables from any thread.

#include "daemon/endpoints/runtime/shared/failures.h"
#include "daemon/endpoints/runtime/shared/frame.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/scope.h"
#include "kernel/runtime/task.h"

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace app::daemon::endpoints::runtime::shared {

namespace websocket = boost::beast::websocket;
using UnixSocket = boost::asio::local::stream_protocol::socket;
// Either kind of stream socket; a Unix-domain or TCP socket converts to it by moving.
using StreamSocket = boost::asio::generic::stream_protocol::socket;
using WsStream = websocket::stream<StreamSocket>;
using quill::runtime::Channel;
using quill::runtime::Task;

// Runs tasks on the reactor thread, where the sockets live.
const quill::runtime::DispatcherPtr& ReactorDispatcher();

struct WsTimings {
  std::chrono::milliseconds pingPeriod{5000};
  std::chrono::milliseconds pongTimeout{15000};
};

class WsConnection {
 public:
  WsConnection(StreamSocket socket, WsTimings timings);
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // For the opening handshake, on the reactor thread.
  WsStream& stream() { return stream_; }

  // Data frames from the peer. Closed when the connection has ended: plainly when it ended by a close
  // frame or by the end of the byte stream, with the failure as its cause when reading failed.
  const Channel<Frame>& incoming() const { return incoming_; }
  // Queues a frame for the peer; frames are written in the order queued.
  Task<void> send(Frame frame);
  // Waits until every frame queued so far has been handed to the network.
  Task<void> flush();
  // Sends a close frame, unless one was sent or the connection has closed; never fails.
  Task<void> close(CloseReason reason);
  // Waits until the connection has closed; none when it closed without a close frame being recorded.
  Task<std::optional<CloseReason>> closeReason();

  // Runs the layer's tasks around `body`. When `body` has ended, queued frames are written and, when
  // `finalClose` is given, the connection is closed with it. Returns when the connection's tasks
  // have ended; fails with the failure of `body`.
  Task<void> run(std::function<Task<void>()> body, std::optional<CloseReason> finalClose);

 private:
  struct FlushMarker {
    quill::runtime::CompletableDeferred<void> done;
  };
  using Outgoing = std::variant<Frame, FlushMarker>;

  Task<void> readLoop();
  Task<void> writeLoop();
  Task<void> pingLoop();
  Task<void> closeOnReactor(CloseReason reason);
  void forceClose();

  WsStream stream_;
  WsTimings timings_;
  Channel<Frame> incoming_{8};
  Channel<Outgoing> outgoing_{quill::runtime::kBuffered};
  quill::runtime::CompletableDeferred<std::optional<CloseReason>> closed_;
  // Reactor-thread state.
  bool closeSent_ = false;
  bool pingTimedOut_ = false;
  std::optional<std::chrono::steady_clock::time_point> pingUnansweredSince_;
};

}  // namespace app::daemon::endpoints::runtime::shared
