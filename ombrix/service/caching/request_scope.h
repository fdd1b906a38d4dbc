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

// An executor that sets the request-id list around every function it runs.
class ScopeExecutor {
 public:
  ScopeExecutor(boost::asio::any_io_executor inner, RequestIdList list) noexcept
      : inner_(std::move(inner)), list_(std::move(list)) {}

  template <class Property>
  auto query(const Property& property) const noexcept
      -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), property)) {
    return boost::asio::query(inner_, property);
  }
  template <class Property>
    requires boost::asio::can_require<const boost::asio::any_io_executor&, const Property&>::value
  ScopeExecutor require(const Property& property) const {
    return ScopeExecutor(boost::asio::require(inner_, property), list_);
  }
  template <class Property>
    requires boost::asio::can_prefer<const boost::asio::any_io_executor&, const Property&>::value
  ScopeExecutor prefer(const Property& property) const {
    return ScopeExecutor(boost::asio::prefer(inner_, property), list_);
  }

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute([list = list_, function = std::forward<Function>(function)]() mutable {
      struct Restore {
        RequestIdList previous;
        ~Restore() { request_scope::Swap(std::move(previous)); }
      } restore{request_scope::Swap(list)};
      std::move(function)();
    });
  }

  friend bool operator==(const ScopeExecutor& a, const ScopeExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.list_ == b.list_;
  }
  friend bool operator!=(const ScopeExecutor& a, const ScopeExecutor& b) noexcept { return !(a == b); }

 private:
  boost::asio::any_io_executor inner_;
  RequestIdList list_;
};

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
