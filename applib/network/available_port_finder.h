#pragma once
// The process-wide finder of free local TCP ports. A port is reserved for its holder from
// getNextAvailable until the holder's release; the finder only keeps its other users away from the
// port (the probe leaves it unbound), the holder binds or hands on the port itself.

#include <boost/asio/ip/address.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "applib/network/port_range.h"
#include "kernel/runtime/mutex.h"
#include "kernel/runtime/task.h"

namespace app::network {

using quill::util::IllegalStateException;

class AvailablePortFinder {
 public:
  // One reservation. Handles compare by identity, so a stale handle never stands for a newer
  // reservation of the same number.
  class Port {
   public:
    int32_t port() const { return port_; }
    std::string toString() const { return std::to_string(port_); }
    // Harmless when repeated, or after the number was reserved again by a new handle.
    quill::runtime::Task<void> release();

   private:
    friend class AvailablePortFinder;
    Port(AvailablePortFinder* finder, int32_t port, uint64_t id) : finder_(finder), port_(port), id_(id) {}
    AvailablePortFinder* finder_;
    int32_t port_;
    uint64_t id_;  // never reused, unlike addresses
  };

  static AvailablePortFinder& instance();

  // The lowest port of `range` that this process does not hold and that binds on `host` (none: the
  // IPv4 wildcard address). Fails with IllegalStateException "Cannot find free port". Suspends while
  // another reservation or release of the process runs; a cancelled wait reserves nothing.
  quill::runtime::Task<std::shared_ptr<Port>> getNextAvailable(std::optional<boost::asio::ip::address> host,
                                                               PortRange range);

  // Binds and closes a server socket on the port; the bound local port, or IllegalStateException
  // "Cannot find free port" caused by the I/O failure.
  static int32_t probePort(const std::optional<boost::asio::ip::address>& host, int32_t port);

  size_t reservedCount() const;

 private:
  AvailablePortFinder() = default;
  std::shared_ptr<Port> findPort(const std::optional<boost::asio::ip::address>& host, const PortRange& range);
  quill::runtime::Task<void> release(const Port& port);

  // Locks are taken in this order: the asynchronous mutex serialises every reservation and release
  // of the process; the plain lock guards the map around each search and removal.
  quill::runtime::Mutex portFindMutex_;
  mutable std::mutex mutex_;
  std::map<int32_t, uint64_t> portMapping_;  // port -> id of the handle that holds it
  uint64_t nextId_ = 1;
};

}  // namespace app::network
