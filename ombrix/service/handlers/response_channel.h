#pragma once
// The response channel of a streaming method: a bounded queue whose receiving end is the call's
// response stream. The method's background tasks hold the sending handles; the stream ends once the
// last of them is released, and their sends fail once the stream is dropped.

#include <memory>
#include <utility>

#include "ombrix/entry/lifecycle/bounded_queue.h"
#include "ombrix/transport/grpc_call.h"

namespace ombrix::service::handlers {

template <class T>
using ResponseQueue = lifecycle::BoundedQueue<typename transport::MessageStream<T>::Item>;
template <class T>
using ResponseSender = typename ResponseQueue<T>::Sender;

template <class T>
struct ResponseChannel {
  std::shared_ptr<ResponseSender<T>> sender;
  transport::MessageStream<T> stream;
};

template <class T>
ResponseChannel<T> MakeResponseChannel(std::size_t capacity) {
  auto [sender, receiver] = ResponseQueue<T>::Create(capacity);
  using Item = typename transport::MessageStream<T>::Item;
  transport::MessageStream<T> stream([receiver = std::move(receiver)]() -> boost::asio::awaitable<std::optional<Item>> {
    co_return co_await receiver->Receive();
  });
  return {std::move(sender), std::move(stream)};
}

}  // namespace ombrix::service::handlers
