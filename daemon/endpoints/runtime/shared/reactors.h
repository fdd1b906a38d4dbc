#pragma once
// Single-thread reactors for the server's connections, and dispatchers that resume tasks on them.
// A dispatcher called on its own reactor's thread runs the work there and then, as the unconfined
// dispatcher does (nested work queued on the thread), instead of posting it a second time.

#include "kernel/runtime/dispatcher.h"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <string>
#include <utility>

namespace app::daemon::endpoints::runtime::shared {

quill::runtime::DispatcherPtr MakeReactorDispatcher(boost::asio::io_context& reactor, std::string name);

namespace detail {
struct ConnectionReactorThread;
}

// A connection's place on a connection reactor: the reactor counts the connection as its own until
// the lease goes.
class ConnectionReactor {
 public:
  explicit ConnectionReactor(detail::ConnectionReactorThread& reactor) noexcept : reactor_(&reactor) {}
  ConnectionReactor(ConnectionReactor&& other) noexcept : reactor_(std::exchange(other.reactor_, nullptr)) {}
  ConnectionReactor& operator=(ConnectionReactor&& other) noexcept {
    std::swap(reactor_, other.reactor_);
    return *this;
  }
  ~ConnectionReactor() { release(); }
  // The connection no longer counts for the reactor (its I/O has moved elsewhere).
  void release() noexcept;

  boost::asio::io_context& context() const;
  const quill::runtime::DispatcherPtr& dispatcher() const;

 private:
  detail::ConnectionReactorThread* reactor_;
};

// The reactor a new connection goes to: the one with the fewest connections. A reactor thread starts
// only when every running one already serves a connection, up to ConnectionReactorLimit(); reactors
// live as long as the process. Sequential clients thus stay on one thread, and concurrent ones spread.
ConnectionReactor NextConnectionReactor();
std::size_t ConnectionReactorLimit();
// The reactor threads started so far.
std::size_t ConnectionReactorCount();

}  // namespace app::daemon::endpoints::runtime::shared
