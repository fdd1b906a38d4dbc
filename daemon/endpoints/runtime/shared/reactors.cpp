#include "daemon/endpoints/runtime/shared/reactors.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace app::daemon::endpoints::runtime::shared {

namespace asio = boost::asio;

namespace {

class ReactorDispatcherImpl final : public quill::runtime::Dispatcher {
 public:
  ReactorDispatcherImpl(asio::io_context& reactor, std::string name) : reactor_(reactor), name_(std::move(name)) {}

  void Dispatch(std::function<void()> work) override {
    if (reactor_.get_executor().running_in_this_thread()) {
      quill::runtime::dispatchers::RunUnconfined(std::move(work));
    } else {
      asio::post(reactor_, std::move(work));
    }
  }
  std::string Name() const override { return name_; }

 private:
  asio::io_context& reactor_;
  std::string name_;
};

// A reactor serves many connections; more threads than half the CPUs only take turns with the
// clients that load them.
constexpr std::size_t kMaxConnectionReactors = 8;

}  // namespace

namespace detail {

struct ConnectionReactorThread {
  explicit ConnectionReactorThread(std::size_t index)
      : dispatcher(MakeReactorDispatcher(context, "connection-reactor-" + std::to_string(index))),
        thread([this, index] {
          const std::string name = "conn-reactor-" + std::to_string(index);  // at most 15 characters
          pthread_setname_np(pthread_self(), name.c_str());
          context.run();
        }) {}
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  quill::runtime::DispatcherPtr dispatcher;
  std::atomic<std::size_t> connections{0};
  std::thread thread;
};

}  // namespace detail

namespace {

using detail::ConnectionReactorThread;

class Reactors {
 public:
  Reactors() : limit_(std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, kMaxConnectionReactors)) {}

  ConnectionReactorThread& Take() {
    std::lock_guard lock(mutex_);
    const std::size_t started = started_.load(std::memory_order_relaxed);
    ConnectionReactorThread* least = nullptr;
    for (std::size_t i = 0; i < started; ++i) {
      if (!least || reactors_[i]->connections.load(std::memory_order_relaxed) < least->connections.load(std::memory_order_relaxed)) {
        least = reactors_[i].get();
      }
    }
    if ((!least || least->connections.load(std::memory_order_relaxed) > 0) && started < limit_) {
      reactors_[started] = std::make_unique<ConnectionReactorThread>(started);
      least = reactors_[started].get();
      started_.store(started + 1, std::memory_order_relaxed);
    }
    least->connections.fetch_add(1, std::memory_order_relaxed);
    return *least;
  }
  std::size_t limit() const { return limit_; }
  std::size_t started() const { return started_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::array<std::unique_ptr<ConnectionReactorThread>, kMaxConnectionReactors> reactors_;
  std::atomic<std::size_t> started_{0};
};

Reactors& TheReactors() {
  static Reactors* reactors = new Reactors();  // never destroyed: connections may still end during exit
  return *reactors;
}

}  // namespace

quill::runtime::DispatcherPtr MakeReactorDispatcher(asio::io_context& reactor, std::string name) {
  return std::make_shared<ReactorDispatcherImpl>(reactor, std::move(name));
}

void ConnectionReactor::release() noexcept {
  if (auto* reactor = std::exchange(reactor_, nullptr)) reactor->connections.fetch_sub(1, std::memory_order_relaxed);
}

asio::io_context& ConnectionReactor::context() const { return reactor_->context; }

const quill::runtime::DispatcherPtr& ConnectionReactor::dispatcher() const { return reactor_->dispatcher; }

ConnectionReactor NextConnectionReactor() { return ConnectionReactor(TheReactors().Take()); }

std::size_t ConnectionReactorLimit() { return TheReactors().limit(); }

std::size_t ConnectionReactorCount() { return TheReactors().started(); }

}  // namespace app::daemon::endpoints::runtime::shared
