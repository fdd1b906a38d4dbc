#pragma once
// Awaiting an operation whose initiation names no executor (Beast's): it is started through one that
// names the I/O object's, so that a task's cancellation, which may come from any thread, is emitted
// on that executor (the reactor) and never races the operation it cancels.
//
//   co_await AwaitOn<void(boost::system::error_code, size_t)>(stream, [&](auto handler) {
//     stream.async_read(buffer, std::move(handler));
//   });

#include "kernel/runtime/asio.h"

#include <boost/asio/async_result.hpp>

#include <utility>

namespace app::daemon::endpoints::runtime::shared {

template <class Executor, class Start>
struct ExecutorInitiation {
  Executor executor;
  Start start;
  const Executor& get_executor() const noexcept { return executor; }
  template <class Handler>
  void operator()(Handler&& handler) {
    start(std::forward<Handler>(handler));
  }
};

template <class Signature, class IoObject, class Start>
auto AwaitOn(IoObject& io, Start start) {
  using Executor = std::decay_t<decltype(io.get_executor())>;
  return boost::asio::async_initiate<const quill::runtime::UseTask, Signature>(
      ExecutorInitiation<Executor, Start>{io.get_executor(), std::move(start)}, quill::runtime::use_task);
}

}  // namespace app::daemon::endpoints::runtime::shared
