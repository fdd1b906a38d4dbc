#pragma once
// A read of what a connection's socket holds that leaves an emptied socket alone.
//
//   size_t n = co_await ReadAvailable(socket, buffer.prepare(room));
//
// It reads as `socket.async_read_some(buffer, use_task)` does, but a read that comes back shorter than
// its buffer tells the reactor that the socket is empty: the socket's next read then waits for its
// readiness event straight away, without first trying a read that fails. Asio's own read tells the
// reactor so only at the end of the stream, so that a keep-alive connection, whose next request comes
// only after the answer, pays one failing read per request. The reactor learns of data that arrives
// after the short read from its readiness event, as it does for a read that failed. The socket must be
// in non-blocking mode (a socket in blocking mode takes Asio's own read).

#include "kernel/runtime/asio.h"

#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace app::daemon::endpoints::runtime::server {

namespace socket_read_detail {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Reactor = asio::detail::reactor;

// The socket's descriptor and its state in the reactor, which the socket keeps to itself.
struct SocketState : Socket {
  static auto& Of(Socket& socket) { return (socket.*(&SocketState::impl_)).get_implementation(); }
};

template <class Handler, class IoExecutor>
class ReadOp : public asio::detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadOp);

  ReadOp(int descriptor, asio::mutable_buffer buffer, Handler& handler, const IoExecutor& executor)
      : reactor_op(boost::system::error_code(), &ReadOp::Perform, &ReadOp::Complete),
        descriptor_(descriptor),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, executor) {}

 private:
  static status Perform(reactor_op* base) {
    auto* op = static_cast<ReadOp*>(base);
    const bool finished = asio::detail::socket_ops::non_blocking_recv1(op->descriptor_, op->buffer_.data(), op->buffer_.size(), 0,
                                                                       true, op->ec_, op->bytes_transferred_);
    if (!finished) return not_done;
    // Short (a failure and the end of the stream read nothing): the socket has nothing more now.
    return op->bytes_transferred_ < op->buffer_.size() ? done_and_exhausted : done;
  }

  // As Asio's own operations complete: the memory goes back before the handler runs; no handler runs
  // when the reactor is destroyed with the operation pending (no owner).
  static void Complete(void* owner, asio::detail::operation* base, const boost::system::error_code&, std::size_t) {
    auto* op = static_cast<ReadOp*>(base);
    ptr p = {std::addressof(op->handler_), op, op};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    asio::detail::binder2<Handler, boost::system::error_code, std::size_t> handler(op->handler_, op->ec_, op->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) work.complete(handler, handler.handler_);
  }

  int descriptor_;
  asio::mutable_buffer buffer_;
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// A cancellation of the pending read alone, as Asio's operations have.
class ReadCancellation {
 public:
  ReadCancellation(Reactor& reactor, Reactor::per_descriptor_data& state, int descriptor)
      : reactor_(reactor), state_(state), descriptor_(descriptor) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total))) {
      reactor_.cancel_ops_by_key(descriptor_, state_, Reactor::read_op, this);
    }
  }

 private:
  Reactor& reactor_;
  Reactor::per_descriptor_data& state_;
  int descriptor_;
};

struct InitiateRead {
  Socket* socket;
  asio::mutable_buffer buffer;

  using executor_type = Socket::executor_type;
  executor_type get_executor() const noexcept { return socket->get_executor(); }

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto& state = SocketState::Of(*socket);
    if (buffer.size() == 0 || state.socket_ == asio::detail::invalid_socket || (state.state_ & asio::detail::socket_ops::non_blocking) == 0) {
      socket->async_read_some(buffer, std::forward<Handler>(handler));  // Asio's own answer for these
      return;
    }
    using Op = ReadOp<std::decay_t<Handler>, executor_type>;
    auto& reactor = asio::use_service<Reactor>(asio::query(socket->get_executor(), asio::execution::context));
    auto slot = asio::get_associated_cancellation_slot(handler);
    typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
    p.p = new (p.v) Op(state.socket_, buffer, handler, socket->get_executor());
    if (slot.is_connected()) p.p->cancellation_key_ = &slot.template emplace<ReadCancellation>(reactor, state.reactor_data_, state.socket_);
    reactor.start_op(Reactor::read_op, state.socket_, state.reactor_data_, p.p, false, true);
    p.v = p.p = nullptr;
  }
};

}  // namespace socket_read_detail

// Awaited in a task; see the top of this file. An empty buffer, a closed socket and one in blocking
// mode take Asio's own read.
inline auto ReadAvailable(socket_read_detail::Socket& socket, boost::asio::mutable_buffer buffer) {
  return boost::asio::async_initiate<const quill::runtime::UseTask&, void(boost::system::error_code, std::size_t)>(
      socket_read_detail::InitiateRead{&socket, buffer}, quill::runtime::use_task);
}

}  // namespace app::daemon::endpoints::runtime::server
