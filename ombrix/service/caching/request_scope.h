#pragma once
// The request ids of the cached computations that enclose the running code, outermost first, as a
// task-local value: a computation run with RunWithin sees its list on every resumption, whichever
// worker thread resumes it. A call whose id is already in the list is a nested call of that very
// computation and runs inline.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "ombrix/entry/lifecycle/task_local_executor.h"
#include "ombrix/service/caching/request_metadata.h"

namespace ombrix::service::caching {

using RequestIdList = std::shared_ptr<const std::vector<RequestId>>;

// Nested cached calls deeper than this are refused: the list is copied at every level.
inline constexpr std::size_t kMaxNestedRequests = 32;

namespace request_scope {

// The calling thread's list (null: outside every cached computation).
const RequestIdList& Current();
RequestIdList Swap(RequestIdList list);
bool Contains(RequestId id);
// A copy of the current list with `id` appended.
RequestIdList Extended(RequestId id);
std::size_t Depth();

}  // namespace request_scope

// The calling thread's request-id list, as a task-local value.
struct RequestScopeLocal {
  using Value = RequestIdList;
  static Value Swap(Value list) { return request_scope::Swap(std::move(list)); }
};

// An executor that sets the request-id list around every function it runs.
using ScopeExecutor = lifecycle::TaskLocalExecutor<RequestScopeLocal>;

// `body`'s result in an optional, for the co_spawn that needs default-constructible results.
template <class T>
boost::asio::awaitable<std::optional<T>> Optionally(boost::asio::awaitable<T> body) {
  co_return co_await std::move(body);
}

// Runs `body` with the request-id list set to `list` on each of its steps; the caller's own list is
// back when it resumes. Cancellation of the caller reaches `body`.
template <class T>
boost::asio::awaitable<T> RunWithin(RequestIdList list, boost::asio::awaitable<T> body) {
  ScopeExecutor scoped(co_await boost::asio::this_coro::executor, std::move(list));
  auto own = request_scope::Current();
  struct Restore {
    RequestIdList own;
    ~Restore() { request_scope::Swap(std::move(own)); }
  } restore{std::move(own)};
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(boost::asio::any_io_executor(scoped), std::move(body), boost::asio::use_awaitable);
  } else {
    co_return std::move(*co_await boost::asio::co_spawn(boost::asio::any_io_executor(scoped), Optionally(std::move(body)),
                                                        boost::asio::use_awaitable));
  }
}

}  // namespace ombrix::service::caching
