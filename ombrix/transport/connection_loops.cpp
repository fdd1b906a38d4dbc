#include "ombrix/transport/connection_loops.h"

#include <malloc.h>

#include <boost/asio/executor_work_guard.hpp>
#include <atomic>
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

void ReleaseIdleMemory() { ::malloc_trim(0); }

}  // namespace ombrix::transport
