// Windows has no listener of local sockets for clients: every listen is refused at once, before any
// path is looked at, and nothing is bound or created.

#include "ombrix/service/tunnels/unix_sockets.h"

namespace ombrix::service::tunnels {

boost::asio::awaitable<std::variant<UnixSocketListening, lifecycle::IoError>> UnixSocketRegistry::Listen(UnixSocketPlace) {
  co_return *platform::LocalSocketsRefusal(platform::HostSystem::kWindows);
}

std::size_t UnixSocketRegistry::size() const {
  auto lock = mutex_.LockBlocking("count_unix_listeners");
  return listeners_.size();
}

}  // namespace ombrix::service::tunnels
