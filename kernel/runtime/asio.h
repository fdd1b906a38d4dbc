#pragma once
// Awaiting Asio operations from tasks: pass `use_task` as the completion token,
//
//   size_t n = co_await socket.async_read_some(buffer, use_task);
//
// An error code in the completion becomes a boost::system::system_error. Cancelling the task emits
// a terminal cancellation on the operation (on the operation's executor); the task resumes only
// once the operation has completed, so buffers stay valid, and then throws the cancellation.

#include "kernel/runtime/suspension.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>

namespace quill::runtime {

struct UseTask {};
inline constexpr UseTask use_task{};

namespace detail {

template <class... Args>
struct AsioOperation {
  std::optional<std::tuple<std::decay_t<Args>...>> result;
  boost::asio::cancellation_signal signal;
  std::mutex emit_mutex;  // for operations whose executor is unknown
  std::function<void()> emit;
};

template <class... Args>
class AsioHandler {
 public:
  using cancellation_slot_type = boost::asio::cancellation_slot;
  AsioHandler(std::shared_ptr<Suspension> s, std::shared_ptr<AsioOperation<Args...>> op)
      : s_(std::move(s)), op_(std::move(op)) {}
  cancellation_slot_type get_cancellation_slot() const noexcept { return op_->signal.slot(); }
  template <class... A>
  void operator()(A&&... args) {
    op_->result.emplace(std::forward<A>(args)...);
    if (s_->TryClaim(0)) s_->RequestResume();
  }

 private:
  std::shared_ptr<Suspension> s_;
  std::shared_ptr<AsioOperation<Args...>> op_;
};

template <class Signature, class Init, class... InitArgs>
class AsioAwaiter;

template <class... Args, class Init, class... InitArgs>
class AsioAwaiter<void(Args...), Init, InitArgs...> {
  using Values = std::tuple<std::decay_t<Args>...>;
  static constexpr bool kHasErrorCode =
      sizeof...(Args) > 0 && std::is_same_v<std::decay_t<std::tuple_element_t<0, std::tuple<Args..., void>>>,
                                            boost::system::error_code>;

 public:
  template <class I, class... A>
  explicit AsioAwaiter(I&& init, A&&... args) : init_(std::forward<I>(init)), args_(std::forward<A>(args)...) {}

  bool await_ready() { return false; }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    context_ = h.promise().context();
    if ((error_ = PendingCancellation(context_))) return false;
    suspension_ = std::make_shared<Suspension>(h, context_);
    op_ = std::make_shared<AsioOperation<Args...>>();
    if constexpr (requires { init_.get_executor(); }) {
      op_->emit = [weak = std::weak_ptr(op_), executor = init_.get_executor()] {
        boost::asio::post(executor, [weak] {
          if (auto op = weak.lock()) op->signal.emit(boost::asio::cancellation_type::terminal);
        });
      };
    } else {
      op_->emit = [weak = std::weak_ptr(op_)] {
        if (auto op = weak.lock()) {
          std::lock_guard lock(op->emit_mutex);
          op->signal.emit(boost::asio::cancellation_type::terminal);
        }
      };
    }
    std::apply([&](auto&&... args) { std::move(init_)(AsioHandler<Args...>(suspension_, op_), std::move(args)...); },
               std::move(args_));
    if (Job* job = context_->job()) {
      cancel_registration_ = job->InvokeOnCancelling([op = op_](std::exception_ptr) { op->emit(); });
    }
    return suspension_->FinishSuspending();
  }

  auto await_resume() {
    if (error_) std::rethrow_exception(error_);
    cancel_registration_.Dispose();
    Values& values = *op_->result;
    if constexpr (kHasErrorCode) {
      const auto& code = std::get<0>(values);
      if (code) {
        if (code == boost::asio::error::operation_aborted) {
          if (auto cancelled = PendingCancellation(context_)) std::rethrow_exception(cancelled);
        }
        throw boost::system::system_error(code);
      }
      return Tail<1>(values, std::make_index_sequence<sizeof...(Args) - 1>());
    } else {
      return Tail<0>(values, std::make_index_sequence<sizeof...(Args)>());
    }
  }

 private:
  template <size_t kFrom, size_t... I>
  static auto Tail(Values& values, std::index_sequence<I...>) {
    if constexpr (sizeof...(I) == 0) {
      return;
    } else if constexpr (sizeof...(I) == 1) {
      return std::move(std::get<kFrom>(values));
    } else {
      return std::make_tuple(std::move(std::get<kFrom + I>(values))...);
    }
  }

  Init init_;
  std::tuple<InitArgs...> args_;
  const Context* context_ = nullptr;
  std::shared_ptr<Suspension> suspension_;
  std::shared_ptr<AsioOperation<Args...>> op_;
  Disposable cancel_registration_;
  std::exception_ptr error_;
};

}  // namespace detail
}  // namespace quill::runtime

template <class... Args>
struct boost::asio::async_result<quill::runtime::UseTask, void(Args...)> {
  template <class Init, class... InitArgs>
  static auto initiate(Init&& init, quill::runtime::UseTask, InitArgs&&... args) {
    return quill::runtime::detail::AsioAwaiter<void(Args...), std::decay_t<Init>, std::decay_t<InitArgs>...>(
        std::forward<Init>(init), std::forward<InitArgs>(args)...);
  }
};
