#pragma once
// Awaiting an operation started by a function that takes the handler (Beast's), through the kernel's
// use_task; the kernel emits a task's cancellation on the executor the operation runs on.
//
//   co_await AwaitOn<void(boost::system::error_code, size_t)>(stream, [&](auto handler) {
//     stream.async_read(buffer, std::move(handler));
//   });

#include "kernel/runtime/asio.h"

#include <boost/asio/async_result.hpp>

#include <utility>

namespace app::daemon::endpoints::runtime::shared {

// `io` is the I/O object the operation runs on; the kernel learns its executor from the operation.
template <class Signature, class IoObject, class Start>
auto AwaitOn(IoObject& /*io*/, Start start) {
  return boost::asio::async_initiate<const quill::runtime::UseTask, Signature>(std::move(start),
                                                                             quill::runtime::use_task);
}

}  // namespace app::daemon::endpoints::runtime::shared
