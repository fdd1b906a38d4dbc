#pragma once
// An executor that sets a thread-local value around every function it runs.
//
// Asio coroutines carry no context of their own: a task that suspends resumes on whatever worker thread
// completes its operation. A task whose executor is a TaskLocalExecutor sees its value on every
// resumption, and the thread's own value is back once each step ends.
//
// `Local` names the value: `using Value = ...;` and `static Value Swap(Value)`, which sets the calling
// thread's value and returns the one it replaced.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <utility>

namespace ombrix::lifecycle {

template <class Local>
class TaskLocalExecutor {
 public:
  using Value = typename Local::Value;

  TaskLocalExecutor(boost::asio::any_io_executor inner, Value value) noexcept
      : inner_(std::move(inner)), value_(std::move(value)) {}

  const boost::asio::any_io_executor& inner() const noexcept { return inner_; }
  const Value& value() const noexcept { return value_; }

  template <class Property>
  auto query(const Property& property) const noexcept
      -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), property)) {
    return boost::asio::query(inner_, property);
  }
  template <class Property>
    requires boost::asio::can_require<const boost::asio::any_io_executor&, const Property&>::value
  TaskLocalExecutor require(const Property& property) const {
    return TaskLocalExecutor(boost::asio::require(inner_, property), value_);
  }
  template <class Property>
    requires boost::asio::can_prefer<const boost::asio::any_io_executor&, const Property&>::value
  TaskLocalExecutor prefer(const Property& property) const {
    return TaskLocalExecutor(boost::asio::prefer(inner_, property), value_);
  }

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute([value = value_, function = std::forward<Function>(function)]() mutable {
      struct Restore {
        Value previous;
        ~Restore() { Local::Swap(std::move(previous)); }
      } restore{Local::Swap(value)};
      std::move(function)();
    });
  }

  friend bool operator==(const TaskLocalExecutor& a, const TaskLocalExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.value_ == b.value_;
  }
  friend bool operator!=(const TaskLocalExecutor& a, const TaskLocalExecutor& b) noexcept { return !(a == b); }

 private:
  boost::asio::any_io_executor inner_;
  Value value_;
};

}  // namespace ombrix::lifecycle
