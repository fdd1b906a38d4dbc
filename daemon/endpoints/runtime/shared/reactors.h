#pragma once
// Single-thread reactors for the server's connections, and dispatchers that resume tasks on them.
// A dispatcher called on its own reactor's thread runs the work there and then, as the unconfined
// dispatcher does (nested work queued on the thread), instead of posting it a second time.

#include "kernel/runtime/dispatcher.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace app::daemon::endpoints::runtime::shared {

quill::runtime::DispatcherPtr MakeReactorDispatcher(boost::asio::io_context& reactor, std::string name);

namespace detail {
struct ConnectionReactorThread;
class ConnectionReactorRegistry;
}  // namespace detail

// A connection's place on a connection reactor: the reactor counts the connection as its own until
// the lease goes or is released. The reactor runs on while the lease or a copy of its dispatcher
// lives (a task may go on there after its I/O has moved elsewhere).
class ConnectionReactor {
 public:
  ConnectionReactor(detail::ConnectionReactorThread& reactor, quill::runtime::DispatcherPtr dispatcher) noexcept
      : reactor_(&reactor), dispatcher_(std::move(dispatcher)) {}
  ConnectionReactor(ConnectionReactor&& other) noexcept
      : reactor_(std::exchange(other.reactor_, nullptr)), dispatcher_(std::move(other.dispatcher_)) {}
  ConnectionReactor& operator=(ConnectionReactor&& other) noexcept {
    std::swap(reactor_, other.reactor_);
    std::swap(dispatcher_, other.dispatcher_);
    return *this;
  }
  ~ConnectionReactor() { release(); }
  // The connection no longer counts for the reactor (its I/O has moved elsewhere).
  void release() noexcept;

  boost::asio::io_context& context() const;
  const quill::runtime::DispatcherPtr& dispatcher() const { return dispatcher_; }

 private:
  detail::ConnectionReactorThread* reactor_;
  quill::runtime::DispatcherPtr dispatcher_;
};

// A set of connection reactors. A new connection goes to the one with the fewest connections; a
// reactor thread starts only when every running one already serves a connection, up to `limit`.
// Sequential clients thus stay on one thread, and concurrent ones spread. A reactor that no lease
// and no dispatcher of one has used for `idlePeriod` ends, except the last one running: `whenIdle`
// runs on that one's thread then, each time none has been used for the period, and once more after
// each further period while it answers false.
class ConnectionReactors {
 public:
  ConnectionReactors(std::size_t limit, std::chrono::milliseconds idlePeriod, std::function<bool()> whenIdle = {});
  // Ends the reactors; no lease of theirs, nor a copy of its dispatcher, may be left.
  ~ConnectionReactors();
  ConnectionReactors(const ConnectionReactors&) = delete;
  ConnectionReactors& operator=(const ConnectionReactors&) = delete;

  ConnectionReactor next();
  std::size_t limit() const;
  // The reactor threads running now.
  std::size_t running() const;
  // Returns once at most `count` reactor threads run.
  void awaitRunningAtMost(std::size_t count) const;

 private:
  std::unique_ptr<detail::ConnectionReactorRegistry> registry_;
};

// The process's connection reactors: at most one per CPU the process may run on (up to 16), an idle
// one ends after ten seconds. Once none has been used for that long and the pools have no worker left,
// the process lets go of the program pages it maps without having written them (code run at start-up
// or by the last burst, mapped back when run again). The set lives as long as the process.
ConnectionReactor NextConnectionReactor();
std::size_t ConnectionReactorLimit();
// The process's reactor threads running now.
std::size_t ConnectionReactorCount();

}  // namespace app::daemon::endpoints::runtime::shared
