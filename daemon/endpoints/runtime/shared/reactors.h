#pragma once
// Single-thread reactors for the server's connections, and dispatchers that resume tasks on them.
// A dispatcher called on its own reactor's thread runs the work there and then, as the unconfined
// dispatcher does (nested work queued on the thread), instead of posting it a second time.

#include "kernel/runtime/dispatcher.h"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <string>

namespace app::daemon::endpoints::runtime::shared {

quill::runtime::DispatcherPtr MakeReactorDispatcher(boost::asio::io_context& reactor, std::string name);

struct ConnectionReactor {
  boost::asio::io_context& context;
  const quill::runtime::DispatcherPtr& dispatcher;
};

// The reactor the next connection goes to, round-robin over ConnectionReactorCount() threads that
// start on first use and live as long as the process.
ConnectionReactor NextConnectionReactor();
std::size_t ConnectionReactorCount();

}  // namespace app::daemon::endpoints::runtime::shared
