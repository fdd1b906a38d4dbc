#pragma once
// The WebSocket routes of the system area: "/system/echo", which sends every message straight back,
// and "/system/events/handleUri/{processId}", the sink over which the velmora:// links routed to a
// running tool process reach it. While a sink is open, one UriHandlerConnection of its process id
// exists; the database's uniqueness of that id refuses a second sink of the same process.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/endpoints/runtime/server/http_server.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/context.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace app::daemon::endpoints::system::ws {

struct EchoRequest {
  static constexpr std::string_view kTag = "request";
  std::string message;
  bool operator==(const EchoRequest&) const = default;
};
QUILL_RECORD(EchoRequest, message)

struct EchoResponse {
  static constexpr std::string_view kTag = "response";
  std::string message;
  bool operator==(const EchoResponse&) const = default;
};
QUILL_RECORD(EchoResponse, message)

// No case for other tags: such a message does not decode.
using EchoMessage = std::variant<EchoRequest, EchoResponse>;

struct UrlHandlingMessage {
  std::string uri;
  bool operator==(const UrlHandlingMessage&) const = default;
};
QUILL_RECORD(UrlHandlingMessage, uri)

}  // namespace app::daemon::endpoints::system::ws

namespace app::daemon::endpoints::runtime::shared {
template <>
inline constexpr bool kTagFirst<app::daemon::endpoints::system::ws::EchoMessage> = true;
}  // namespace app::daemon::endpoints::runtime::shared

namespace app::daemon::endpoints::system::server {

using quill::runtime::Channel;
using quill::runtime::Task;

class DaemonSystemWsApiServer {
 public:
  virtual ~DaemonSystemWsApiServer() = default;
  // Returns when the incoming channel ends.
  virtual Task<void> echo(Channel<ws::EchoMessage> incoming, Channel<ws::EchoMessage> outgoing) = 0;
  // Holds the sink of `processId` until cancelled.
  virtual Task<void> eventsHandleUri(int64_t processId, Channel<ws::UrlHandlingMessage> outgoing) = 0;
};

class DaemonSystemWsApiServerImpl final : public DaemonSystemWsApiServer {
 public:
  // `context`: where the database is reachable; sinks are registered in it.
  explicit DaemonSystemWsApiServerImpl(quill::runtime::Context context) : context_(std::move(context)) {}
  Task<void> echo(Channel<ws::EchoMessage> incoming, Channel<ws::EchoMessage> outgoing) override;
  Task<void> eventsHandleUri(int64_t processId, Channel<ws::UrlHandlingMessage> outgoing) override;

 private:
  quill::runtime::Context context_;
};

void installDaemonSystemWsApi(app::daemon::endpoints::runtime::server::Routing& route, std::shared_ptr<DaemonSystemWsApiServer> api);

}  // namespace app::daemon::endpoints::system::server
