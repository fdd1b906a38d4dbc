#include "daemon/endpoints/runtime/shared/reactors.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Connections beyond one reactor per few connections gain nothing on the local API's loads; the
// count stays small so an idle daemon keeps few threads.
constexpr std::size_t kMaxConnectionReactors = 4;

struct Reactor {
  explicit Reactor(std::size_t index)
      : dispatcher(MakeReactorDispatcher(context, "connection-reactor-" + std::to_string(index))),
        thread([this, index] {
          const std::string name = "conn-reactor-" + std::to_string(index);  // at most 15 characters
          pthread_setname_np(pthread_self(), name.c_str());
          context.run();
        }) {}
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  quill::runtime::DispatcherPtr dispatcher;
  std::thread thread;
};

class Reactors {
 public:
  Reactors() {
    const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, kMaxConnectionReactors);
    for (std::size_t i = 0; i < count; ++i) reactors_.push_back(std::make_unique<Reactor>(i));
  }
  Reactor& Next() { return *reactors_[next_.fetch_add(1, std::memory_order_relaxed) % reactors_.size()]; }
  std::size_t size() const { return reactors_.size(); }

 private:
  std::vector<std::unique_ptr<Reactor>> reactors_;
  std::atomic<std::size_t> next_{0};
};

Reactors& TheReactors() {
  static Reactors* reactors = new Reactors();  // never destroyed: connections may still end during exit
  return *reactors;
}

}  // namespace

quill::runtime::DispatcherPtr MakeReactorDispatcher(asio::io_context& reactor, std::string name) {
  return std::make_shared<ReactorDispatcherImpl>(reactor, std::move(name));
}

ConnectionReactor NextConnectionReactor() {
  Reactor& reactor = TheReactors().Next();
  return {reactor.context, reactor.dispatcher};
}

std::size_t ConnectionReactorCount() { return TheReactors().size(); }

}  // namespace app::daemon::endpoints::runtime::shared
