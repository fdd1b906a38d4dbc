/*
 * Finds a local TCP port by binding candidates in turn, and records the winner in a map so that
 * later searches in this process skip it. getNextAvailable and release both take the asynchronous
 * mutex first and the plain lock second; findPort does the search under both. Entries stay until
 * the handle that made them is released, as nothing here removes them when a handle is merely
 * dropped.
 */
#include "applib/network/available_port_finder.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace app::network {

AvailablePortFinder& AvailablePortFinder::instance() {
  static AvailablePortFinder finder;
  return finder;
}

int32_t AvailablePortFinder::probePort(const std::optional<boost::asio::ip::address>& host, int32_t port) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  try {
    const asio::ip::tcp::endpoint endpoint(host.value_or(asio::ip::address_v4::any()), static_cast<uint16_t>(port));
    acceptor.open(endpoint.protocol());
    // The option needs an open socket and has to be set before bind to take effect.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(1);
    // Read while the socket is still open. It differs from the requested port when that is 0,
    // where the system picks one.
    const int32_t bound = acceptor.local_endpoint().port();
    acceptor.close();
    return bound;
  } catch (const boost::system::system_error&) {
    boost::system::error_code ignored;
    // The overload with an error code does not throw, so the bind failure stays the reported
    // cause.
    acceptor.close(ignored);
    throw IllegalStateException("Cannot find free port", std::current_exception());
  }
}

quill::runtime::Task<std::shared_ptr<AvailablePortFinder::Port>> AvailablePortFinder::getNextAvailable(
    std::optional<boost::asio::ip::address> host, PortRange range) {
  co_await portFindMutex_.Lock();
  std::shared_ptr<Port> found;
  std::exception_ptr failure;
  try {
    found = findPort(host, range);
  } catch (...) {
    // Held until the mutex is unlocked, so a failed search does not block later reservations.
    failure = std::current_exception();
  }
  portFindMutex_.Unlock();
  if (failure) std::rethrow_exception(failure);
  co_return found;
}

std::shared_ptr<AvailablePortFinder::Port> AvailablePortFinder::findPort(
    const std::optional<boost::asio::ip::address>& host, const PortRange& range) {
  std::lock_guard lock(mutex_);
  for (int32_t candidate : range) {
    if (portMapping_.contains(candidate)) continue;  // held by this process: no bind attempt
    int32_t bound = 0;
    try {
      bound = probePort(host, candidate);
    } catch (const IllegalStateException&) {
      continue;
    }
    // Needed for candidate 0, where the system's choice is unknown until after the bind.
    if (portMapping_.contains(bound)) continue;
    // The constructor is private, which rules out make_shared.
    auto handle = std::shared_ptr<Port>(new Port(this, bound, nextId_++));
    portMapping_.emplace(bound, handle->id_);
    return handle;
  }
  throw IllegalStateException("Cannot find free port");
}

quill::runtime::Task<void> AvailablePortFinder::release(const Port& port) {
  co_await portFindMutex_.Lock();
  {
    std::lock_guard lock(mutex_);
    auto found = portMapping_.find(port.port_);
    // The id check protects a newer holder: if handle 1 released port 8080 and handle 2 now holds
    // it, a repeated release of handle 1 finds id 2 and leaves the entry alone.
    if (found != portMapping_.end() && found->second == port.id_) portMapping_.erase(found);
  }
  portFindMutex_.Unlock();
}

quill::runtime::Task<void> AvailablePortFinder::Port::release() { return finder_->release(*this); }

size_t AvailablePortFinder::reservedCount() const {
  // Takes only the plain lock, so it needs no coroutine, but it waits while a search is probing
  // ports.
  std::lock_guard lock(mutex_);
  return portMapping_.size();
}

}  // namespace app::network
