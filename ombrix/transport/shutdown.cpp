#include "ombrix/transport/shutdown.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <list>
#include <mutex>
#include <shared_mutex>

#include "ombrix/logging/log.h"

namespace ombrix::transport {

namespace asio = boost::asio;

struct ShutdownSignal::State {
  std::shared_mutex lock;  // guards `running`
  bool running = true;
  std::atomic<std::uint64_t> version{0};
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> senders{0};
  std::atomic<std::uint64_t> receivers{0};
  // Each waiting Wait() is listed once; it unlists itself when it ends, so that a long run of
  // waits that end otherwise (the accept loops race one against every accept) leaves nothing.
  struct Waiter {
    std::weak_ptr<asio::steady_timer> timer;
    bool* listed;
  };
  std::mutex waiters_mutex;
  std::list<Waiter> waiters;

  void WakeAll() {
    std::lock_guard guard(waiters_mutex);
    for (auto& waiter : waiters) {
      *waiter.listed = false;
      if (auto timer = waiter.timer.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    waiters.clear();
  }
};

ShutdownSignal::ShutdownSignal(std::shared_ptr<State> state, bool sender, bool receiver, std::uint64_t seen)
    : state_(std::move(state)), sender_(sender), receiver_(receiver), seen_version_(seen) {
  if (sender_) state_->senders.fetch_add(1);
  if (receiver_) state_->receivers.fetch_add(1);
}

ShutdownSignal ShutdownSignal::Create() { return ShutdownSignal(std::make_shared<State>(), true, true, 0); }

ShutdownSignal::ShutdownSignal(const ShutdownSignal& other)
    : ShutdownSignal(other.state_, other.sender_, other.receiver_, other.seen_version_) {}

ShutdownSignal::ShutdownSignal(ShutdownSignal&& other) noexcept
    : state_(std::move(other.state_)), sender_(other.sender_), receiver_(other.receiver_),
      seen_version_(other.seen_version_) {
  other.sender_ = other.receiver_ = false;
}

ShutdownSignal& ShutdownSignal::operator=(const ShutdownSignal& other) {
  if (this != &other) *this = ShutdownSignal(other);
  return *this;
}

ShutdownSignal& ShutdownSignal::operator=(ShutdownSignal&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
    sender_ = other.sender_;
    receiver_ = other.receiver_;
    seen_version_ = other.seen_version_;
    other.sender_ = other.receiver_ = false;
  }
  return *this;
}

ShutdownSignal::~ShutdownSignal() { Release(); }

void ShutdownSignal::Release() {
  if (!state_) return;
  if (receiver_) state_->receivers.fetch_sub(1);
  if (sender_ && state_->senders.fetch_sub(1) == 1) {
    state_->closed.store(true);
    state_->WakeAll();
  }
  sender_ = receiver_ = false;
  state_.reset();
}

ShutdownSignal ShutdownSignal::SenderOnly() const { return ShutdownSignal(state_, true, false, seen_version_); }

ShutdownSignal ShutdownSignal::ReceiverOnly() const { return ShutdownSignal(state_, false, true, seen_version_); }

void ShutdownSignal::MarkShuttingDown() const {
  OMBRIX_LOG(::ombrix::logging::Level::Info, "ombrix_util", "Ombrix is shutting down, some error logs become info logs");
  if (state_->receivers.load() == 0) return;
  {
    std::unique_lock guard(state_->lock);
    state_->running = false;
    state_->version.fetch_add(1);
  }
  state_->WakeAll();
}

bool ShutdownSignal::IsRunning() const {
  std::shared_lock guard(state_->lock);
  return state_->running;
}

bool ShutdownSignal::IsClosed() const { return state_->closed.load(); }

std::size_t ShutdownSignal::WaitsPending() const {
  std::lock_guard guard(state_->waiters_mutex);
  return state_->waiters.size();
}

asio::awaitable<void> ShutdownSignal::Wait() const {
  // Holds a receiving side of its own for the length of the wait.
  const ShutdownSignal receiver = ReceiverOnly();
  State& state = *receiver.state_;
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  bool listed = false;
  std::list<State::Waiter>::iterator entry;
  struct Unlist {
    State& state;
    bool& listed;
    std::list<State::Waiter>::iterator& entry;
    ~Unlist() {
      std::lock_guard guard(state.waiters_mutex);
      if (listed) state.waiters.erase(entry);
    }
  } unlist{state, listed, entry};
  for (;;) {
    {
      std::lock_guard guard(state.waiters_mutex);
      if (state.version.load() != receiver.seen_version_ || state.closed.load()) co_return;
      if (!listed) entry = state.waiters.insert(state.waiters.end(), State::Waiter{timer, &listed});
      listed = true;
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace ombrix::transport
