#pragma once
// Listening Unix-domain sockets for clients: at a path the client names or at a fresh temporary path.
// One registry per agent service keeps the listener of each path while calls use it, so calls for one
// fixed path share one listening socket; when the last of them ends, the listener is closed and its
// socket file removed. Socket files are owner-only from their creation, and a peer of another user is
// never served.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "ombrix/entry/lifecycle/bounded_queue.h"
#include "ombrix/entry/lifecycle/traceable_mutex.h"
#include "ombrix/entry/lifecycle/io_error.h"
#include "ombrix/protocol/wire.h"
#include "ombrix/service/tunnels/platform/local_sockets.h"

namespace ombrix::service::tunnels {

struct FixedPath {
  std::string path;
};
struct TemporaryPath {
  std::optional<std::string> directory;
  std::string prefix;
  std::string suffix;
};
using UnixSocketPlace = std::variant<FixedPath, TemporaryPath>;

// Fixed("/p") or MkTemp { directory: None, prefix: "a", suffix: ".sock" }
std::string PlaceText(const UnixSocketPlace& place);
// A fixed path as it is; a temporary one in `directory`, else $TMPDIR, else /tmp: the prefix, 8
// characters of [0-9a-z] and the suffix. A file name that starts with "/" replaces the directory.
std::string ResolveSocketPath(const UnixSocketPlace& place);
// The registry's key: repeated separators, a trailing separator and "." components do not count.
std::string PathKey(const std::string& path);

// Items read from the accepted connection: bytes, or the failure to accept one.
struct AcceptFailure {
  std::string text;
};
using FromSocket = std::variant<protocol::Bytes, AcceptFailure>;
using FromSocketQueue = lifecycle::BoundedQueue<FromSocket>;
using IntoSocketQueue = lifecycle::BoundedQueue<protocol::Bytes>;

inline constexpr std::size_t kUnixReadBuffer = 1024 * 1024;

struct UnixSocketListening {
  std::string path;
  std::shared_ptr<FromSocketQueue::Receiver> from_socket;
  std::shared_ptr<IntoSocketQueue::Sender> into_socket;
};

class UnixSocketRegistry : public std::enable_shared_from_this<UnixSocketRegistry> {
 public:
  struct Listener;

  // `host` says whether this build can listen at all (a Windows build refuses every listen).
  explicit UnixSocketRegistry(platform::HostSystem host = platform::kThisHost) : host_(host) {}

  // Listens at the place's path and serves one connection there: its bytes come out of `from_socket`
  // (which ends with the connection's read side), and what goes into `into_socket` is written to it
  // (its end shuts the write side down). The call's hold on the listener ends with the connection,
  // or, when no connection came, once `from_socket` is released.
  boost::asio::awaitable<std::variant<UnixSocketListening, lifecycle::IoError>> Listen(UnixSocketPlace place);

  // How many paths are listened on now.
  std::size_t size() const;

 private:
  class Lease;
  std::variant<std::shared_ptr<Lease>, lifecycle::IoError> Obtain(const boost::asio::any_io_executor& executor,
                                                                   const std::string& path, bool force_unique);
  void Release(const std::string& key);

  // Held only for map work and a bind, never across a suspension, and released from a lease's
  // destructor: every request waits on its own thread (the blocking form of the traceable mutex).
  mutable lifecycle::TraceableMutex mutex_{"OmbrixService.listening_on_unix_sockets"};
  std::unordered_map<std::string, std::shared_ptr<Listener>> listeners_;
  platform::HostSystem host_;
};

}  // namespace ombrix::service::tunnels
