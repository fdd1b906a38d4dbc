#pragma once
// Consuming several receive channels together (ChannelExtFuncs).

#include "kernel/runtime/channel.h"
#include "kernel/runtime/scope.h"
#include "kernel/runtime/select.h"

#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

namespace quill::util::channels {

// A receive channel of any element type, as far as cancelling it goes.
class AnyReceiveChannel {
 public:
  template <class T>
  AnyReceiveChannel(runtime::Channel<T> channel)  // NOLINT: any channel converts
      : cancel_([channel](std::exception_ptr cause) { channel.Cancel(std::move(cause)); }) {}
  void Cancel(std::exception_ptr cause) const { cancel_(std::move(cause)); }

 private:
  std::function<void(std::exception_ptr)> cancel_;
};

struct ChannelExtFuncs {
  // Runs block(scope) in a child scope with the channels consumed nested in array order; on the way
  // out, however the inside ended, each channel is cancelled, the last one first: with no cause after
  // a normal end, or with a cancellation carrying the failure. Returns block's value or rethrows.
  template <class F>
  static auto ConsumeAll(std::vector<AnyReceiveChannel> channels, F block) -> runtime::BodyTaskOf<F> {
    co_return co_await ConsumeFrom(std::move(channels), 0, block);
  }

  // Calls handler(element) for elements of the channels until all are closed and drained; when
  // several have an element ready, the earliest in the array wins. Handlers never overlap.
  template <class T, class F>
  static runtime::Task<void> ConsumeEach(std::vector<runtime::Channel<T>> channels, F handler) {
    std::vector<AnyReceiveChannel> any(channels.begin(), channels.end());
    co_await ConsumeAll(std::move(any), [&](runtime::Scope) -> runtime::Task<void> {
      while (true) {
        std::vector<runtime::ReceiveClause<T>> clauses;
        clauses.reserve(channels.size());
        for (const auto& channel : channels) {
          if (!channel.IsClosedForReceive()) clauses.push_back(channel.OnReceive());
        }
        if (clauses.empty()) co_return;
        std::vector<runtime::SelectClause*> pointers;
        for (auto& clause : clauses) pointers.push_back(&clause);
        const int which = co_await runtime::Select(pointers);
        auto& received = clauses[which].result();
        if (received.IsSuccess()) {
          if constexpr (runtime::IsTask<std::invoke_result_t<F&, T>>::value) {
            co_await handler(std::move(received.Value()));
          } else {
            handler(std::move(received.Value()));
          }
        }
      }
    });
  }

 private:
  template <class F>
  static auto ConsumeFrom(std::vector<AnyReceiveChannel> channels, size_t index, F& block) -> runtime::BodyTaskOf<F> {
    using R = runtime::BodyResultOf<F>;
    if (index == channels.size()) {
      co_return co_await runtime::CoroutineScope([&](runtime::Scope scope) -> runtime::BodyTaskOf<F> {
        co_return co_await runtime::detail::InvokeBody(block, scope.context());
      });
    }
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    try {
      if constexpr (std::is_void_v<R>) {
        co_await ConsumeFrom(channels, index + 1, block);
        value.emplace();
      } else {
        value.emplace(co_await ConsumeFrom(channels, index + 1, block));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    channels[index].Cancel(failure ? runtime::AsCancellation(failure, "Channel was consumed, consumer had failed")
                                   : nullptr);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
  }
};

}  // namespace quill::util::channels
