#include "ombrix/transport/shutdown.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>

#include "ombrix/logging/log.h"

namespace ombrix::transport {

namespace asio = boost::asio;

struct ShutdownSignal::State {
  std::mutex mutex;
  bool running = true;
  std::uint64_t version = 0;
  std::list<std::weak_ptr<asio::steady_timer>> waiters;
};

ShutdownSignal ShutdownSignal::Create() { return ShutdownSignal(std::make_shared<State>()); }

void ShutdownSignal::MarkShuttingDown() const {
  OMBRIX_LOG(::ombrix::logging::Level::Info, "ombrix_util", "Ombrix is shutting down, some error logs become info logs");
  std::list<std::weak_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    ++state_->version;
    waiters.swap(state_->waiters);
  }
  for (auto& weak : waiters) {
    if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

bool ShutdownSignal::IsRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

asio::awaitable<void> ShutdownSignal::Wait() const {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->version != seen_version_) co_return;
      state_->waiters.push_back(timer);
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace ombrix::transport
