#include "ombrix/transport/connection_loops.h"

#include <malloc.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "ombrix/entry/lifecycle/agent_runtime.h"

namespace ombrix::transport {

namespace asio = boost::asio;

namespace {

// Allocator arenas beyond these are not made: each arena keeps the memory it once held, so arenas
// per thread grow the agent's resident memory with every burst of connections.
constexpr int kMaxAllocatorArenas = 4;

struct Loop {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::thread thread{[this] { context.run(); }};
};

class Loops {
 public:
  Loops() {
    ::mallopt(M_ARENA_MAX, kMaxAllocatorArenas);
    const std::size_t count = lifecycle::AvailableParallelism();
    for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
  }
  asio::io_context& Next() { return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context; }
  std::size_t size() const { return loops_.size(); }
  void PassEvery() {
    std::vector<std::future<void>> passed;
    for (auto& loop : loops_) {
      auto reached = std::make_shared<std::promise<void>>();
      passed.push_back(reached->get_future());
      asio::post(loop->context, [reached] { reached->set_value(); });
    }
    for (auto& pass : passed) pass.wait();
  }

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

Loops& TheLoops() {
  static Loops* loops = new Loops();  // never destroyed: connections may still end during exit
  return *loops;
}

}  // namespace

asio::io_context& NextConnectionLoop() { return TheLoops().Next(); }
std::size_t ConnectionLoopCount() { return TheLoops().size(); }

void PassEveryConnectionLoop() { TheLoops().PassEvery(); }

void ReleaseIdleMemory() { ::malloc_trim(0); }

}  // namespace ombrix::transport
