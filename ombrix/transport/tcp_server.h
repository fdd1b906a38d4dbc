#pragma once
// The TCP transport: bind, port report, accepted connections (plain, or after a TLS handshake with
// a required client certificate) and the count of connected TLS clients.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ombrix/entry/lifecycle/parent_watch.h"
#include "ombrix/transport/http2_server.h"
#include "ombrix/transport/shutdown.h"
#include "ombrix/transport/tls.h"

namespace ombrix::transport {

struct TcpConnectionSpec {
  std::string host;
  std::optional<std::uint16_t> port;
  bool with_json_output = false;
};

// Connected TLS clients; the release of the last one stops the agent when the stop flag is set. The
// parent watch reads and writes it through lifecycle::WatchedClients. Sequentially consistent
// throughout: a release lowers the count before it reads the flag, the watch sets the flag before it
// reads the count.
class ConnectionTally final : public lifecycle::WatchedClients {
 public:
  ConnectionTally(std::uint64_t clients, bool stop_when_no_clients, bool keep_running_without_clients)
      : active_connections(clients), shutdown_on_last_disconnect(stop_when_no_clients),
        keep_running_without_clients_(keep_running_without_clients) {}

  // Under grpc-server's TCP transport: none counted yet, stop at the last disconnect unless asked not to.
  static std::shared_ptr<ConnectionTally> ForTcp(bool no_shutdown_on_disconnect) {
    return std::make_shared<ConnectionTally>(0, !no_shutdown_on_disconnect, no_shutdown_on_disconnect);
  }
  // Everywhere else: one permanent client, so no disconnection ever stops the agent by itself.
  static std::shared_ptr<ConnectionTally> NeverStopping() { return std::make_shared<ConnectionTally>(1, false, true); }

  std::uint64_t clients() const override { return active_connections.load(); }
  void set_stop_when_no_clients(bool stop) override { shutdown_on_last_disconnect.store(stop); }
  bool keep_running_without_clients() const override { return keep_running_without_clients_; }

  void Count() { active_connections.fetch_add(1); }
  // Lowers the count; true when this release brought it to zero with the stop flag set.
  bool Release() { return active_connections.fetch_sub(1) == 1 && shutdown_on_last_disconnect.load(); }

  std::atomic<std::uint64_t> active_connections;
  std::atomic<bool> shutdown_on_last_disconnect;

 private:
  const bool keep_running_without_clients_;
};

// Whether `host` names only loopback addresses (a literal, "localhost", or a name that resolves so).
bool IsLoopbackHost(const std::string& host);

// Binds the first resolved address of host:port (port 0 when absent), SO_REUSEADDR, backlog 128.
// Plain TCP is refused on a host that is not loopback: such a listener would serve anyone on the
// network without authentication. Throws on failure.
boost::asio::ip::tcp::acceptor BindTcpListener(const boost::asio::any_io_executor& executor,
                                              const TcpConnectionSpec& listen_at, bool with_tls);

// The report of the bound port on file descriptor `out`: the "~OUTPUT: " line under JSON output,
// else the port as two big-endian bytes. Throws when it cannot be written.
void ReportTcpPort(const TcpConnectionSpec& listen_at, const boost::asio::ip::tcp::acceptor& listener, int out = 1);
std::string FormatPortReport(std::uint16_t port, bool with_json_output);

// The connections of a bound listener; with a TLS context every one is handshaken first, on a task
// of its own, and counted in `tally` once its handshake succeeds.
std::unique_ptr<ConnectionSource> MakeTcpConnectionSource(boost::asio::ip::tcp::acceptor listener,
                                                           std::shared_ptr<boost::asio::ssl::context> tls,
                                                           std::shared_ptr<ConnectionTally> tally,
                                                           ShutdownSignal shutdown);

// The whole transport: acceptor (when a bootstrap is given), bind, report, serve until shutdown.
boost::asio::awaitable<void> ServeGrpcTcp(TcpConnectionSpec listen_at, std::optional<TlsBootstrap> bootstrap,
                                          CallHandler service, std::shared_ptr<ConnectionTally> tally,
                                          ShutdownSignal shutdown, int report_to = 1);

}  // namespace ombrix::transport
