// Task spawn-and-join and channel throughput of the runtime against Asio's own co_spawn and
// experimental::channel, both driven by one thread (RunBlocking's event loop / io_context::run), in the
// same run. Every benchmark also reports the allocations it made per item (a counting operator new),
// and AllocationsPerOperation reports them for one launch, one wait and one resume.

#include "kernel/runtime/bench/counting_new.h"
#include "kernel/runtime/runtime.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>

namespace {

using quill::runtime::bench::AllocationsSoFar;

namespace asio = boost::asio;
using quill::runtime::Channel;
using quill::runtime::CoroutineScope;
using quill::runtime::RunBlocking;
using quill::runtime::Scope;
using quill::runtime::Task;

// Each timed iteration adds this many items, so the per-item figures are per task: 5 iterations
// make 5000 items.
constexpr int kTasks = 1000;
constexpr int kMessages = 10000;

// Reports the allocations per item of the timed loop.
class AllocationCounter {
 public:
  // Takes the start count at construction, so a benchmark creates this before its timed loop. The
  // count covers the whole process, so allocations on other threads in that span are included.
  explicit AllocationCounter(benchmark::State& state) : state_(state), start_(AllocationsSoFar()) {}
  ~AllocationCounter() {
    // Reads the item count from the state, so SetItemsProcessed must run before this object is
    // destroyed. 3000 allocations over 1000 items give 3 per item; with no items the counter is 0,
    // which avoids a division by zero.
    const double items = static_cast<double>(state_.items_processed());
    state_.counters["allocs/item"] = items > 0 ? static_cast<double>(AllocationsSoFar() - start_) / items : 0;
  }

 private:
  benchmark::State& state_;
  long start_;
};

// Launches kTasks trivial tasks into an inner scope and lets the end of that scope join them. The
// cost of RunBlocking and of the scope itself is part of each iteration, spread over 1000 tasks.
void BM_SpawnJoin_Runtime(benchmark::State& state) {
  long items = 0;
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      int done = 0;
      RunBlocking([&]() -> Task<void> {
        co_await CoroutineScope([&](Scope scope) -> Task<void> {
          for (int i = 0; i < kTasks; ++i) {
            scope.Launch([&]() -> Task<void> {
              ++done;
              co_return;
            });
          }
          co_return;
        });
      });
      // The tasks captured `done` by reference and ran inside RunBlocking, so the total is final
      // here. Anything but 1000 marks the benchmark as failed instead of reporting a time for work
      // that was not done.
      if (done != kTasks) state.SkipWithError("a launched task did not run");
      items += kTasks;
    }
    // Must stay inside the block: the counter's destructor at the closing brace divides by this
    // value.
    state.SetItemsProcessed(items);
  }
}
BENCHMARK(BM_SpawnJoin_Runtime);

void BM_SpawnJoin_AsioCoSpawn(benchmark::State& state) {
  long items = 0;
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      // A fresh context per iteration, so its construction and its allocations are measured too,
      // as RunBlocking's are in the counterpart. The hint 1 tells Asio that one thread will run
      // it.
      asio::io_context io(1);
      int done = 0;
      int joined = 0;
      for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              ++done;
              co_return;
            },
            [&](std::exception_ptr) { ++joined; });
      }
      // Runs until no work is left, so all coroutines and their completion handlers have finished
      // before `done` and `joined` go out of scope.
      io.run();
      benchmark::DoNotOptimize(done + joined);
      items += kTasks;
    }
    state.SetItemsProcessed(items);
  }
}
BENCHMARK(BM_SpawnJoin_AsioCoSpawn);

// The argument is the channel capacity: 0 makes each send meet a receiver, 64 lets the sender run
// ahead by up to 64 elements.
void BM_Channel_Runtime(benchmark::State& state) {
  const int capacity = static_cast<int>(state.range(0));
  long items = 0;
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      long sum = RunBlocking([&](Scope scope) -> Task<long> {
        Channel<int> ch(capacity);
        scope.Launch([ch]() -> Task<void> {
          for (int i = 0; i < kMessages; ++i) co_await ch.Send(i);
          // Ends the receive loop below. Closing does not discard elements, so the receiver still
          // gets all 10000 values before IsClosed() becomes true, and the sum is 0 + 1 + ... +
          // 9999 = 49995000.
          ch.Close();
        });
        long total = 0;
        while (true) {
          auto r = co_await ch.ReceiveCatching();
          if (r.IsClosed()) break;
          total += r.Value();
        }
        co_return total;
      });
      benchmark::DoNotOptimize(sum);
      items += kMessages;
    }
    state.SetItemsProcessed(items);
  }
}
BENCHMARK(BM_Channel_Runtime)->Arg(0)->Arg(64);

void BM_Channel_AsioExperimental(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  using AsioChannel = asio::experimental::channel<void(boost::system::error_code, int)>;
  long items = 0;
  {
    AllocationCounter counter(state);
    for (auto _ : state) {
      asio::io_context io(1);
      AsioChannel ch(io, capacity);
      long total = 0;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kMessages; ++i) {
              co_await ch.async_send(boost::system::error_code(), i, asio::use_awaitable);
            }
            ch.close();
          },
          asio::detached);
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            // Counts messages instead of waiting for the close, so this coroutine ends after
            // exactly as many receives as the other one makes sends.
            for (int i = 0; i < kMessages; ++i) total += co_await ch.async_receive(asio::use_awaitable);
          },
          asio::detached);
      io.run();
      benchmark::DoNotOptimize(total);
      items += kMessages;
    }
    state.SetItemsProcessed(items);
  }
}
BENCHMARK(BM_Channel_AsioExperimental)->Arg(0)->Arg(64);

// Allocations of one launch (with its join), one wait on a rendezvous channel (a send and the
// receive it meets), one resume (a Yield), one Delay and one awaited Asio operation, each after a
// warm-up on the same thread.
void BM_AllocationsPerOperation(benchmark::State& state) {
  constexpr int kRounds = 1000;
  double per_launch = 0, per_wait = 0, per_resume = 0, per_delay = 0, per_asio = 0;
  for (auto _ : state) {
    RunBlocking([&](Scope scope) -> Task<void> {
      // Returns the allocations of one scope with kRounds launches. The second reading comes after
      // the scope has been awaited, so the children's whole life is covered. The scope's own
      // allocations are in the figure as well, divided by 1000 like the rest.
      auto launches = [&]() -> Task<long> {
        const long before = AllocationsSoFar();
        co_await CoroutineScope([&](Scope inner) -> Task<void> {
          for (int i = 0; i < kRounds; ++i) inner.Launch([]() -> Task<void> { co_return; });
          co_return;
        });
        co_return AllocationsSoFar() - before;
      };
      co_await launches();  // warm-up
      per_launch = static_cast<double>(co_await launches()) / kRounds;

      // The default capacity is rendezvous, so each Receive below is paired with one Send of the
      // endless sender.
      Channel<int> ch;
      scope.Launch([ch]() -> Task<void> {
        while (true) co_await ch.Send(1);
      });
      for (int i = 0; i < kRounds; ++i) co_await ch.Receive();
      long before = AllocationsSoFar();
      for (int i = 0; i < kRounds; ++i) co_await ch.Receive();
      per_wait = static_cast<double>(AllocationsSoFar() - before) / kRounds;
      // Ends the sender, whose loop has no exit of its own: its waiting Send fails with the
      // cancellation.
      ch.Cancel();

      for (int i = 0; i < kRounds; ++i) co_await quill::runtime::Yield();
      before = AllocationsSoFar();
      for (int i = 0; i < kRounds; ++i) co_await quill::runtime::Yield();
      per_resume = static_cast<double>(AllocationsSoFar() - before) / kRounds;

      // A Delay and an awaited Asio operation each make the operation Asio allocates for its handler.
      const auto reactor = quill::runtime::Reactor().get_executor();
      // Unmeasured rounds first, then the same loop between two readings, so one-time allocations
      // of the first use stay out of the result. The same pattern serves the waits, the resumes
      // and the posts.
      for (int i = 0; i < kRounds; ++i) co_await quill::runtime::Delay(std::chrono::nanoseconds(1));
      before = AllocationsSoFar();
      for (int i = 0; i < kRounds; ++i) co_await quill::runtime::Delay(std::chrono::nanoseconds(1));
      per_delay = static_cast<double>(AllocationsSoFar() - before) / kRounds;
      for (int i = 0; i < kRounds; ++i) co_await asio::post(reactor, quill::runtime::use_task);
      before = AllocationsSoFar();
      for (int i = 0; i < kRounds; ++i) co_await asio::post(reactor, quill::runtime::use_task);
      per_asio = static_cast<double>(AllocationsSoFar() - before) / kRounds;
    });
  }
  state.counters["allocs/launch"] = per_launch;
  state.counters["allocs/wait"] = per_wait;
  state.counters["allocs/resume"] = per_resume;
  state.counters["allocs/delay"] = per_delay;
  state.counters["allocs/asio_op"] = per_asio;
}
// One iteration is enough because the figures are averages over kRounds inside the body, and a
// further iteration would only overwrite them.
BENCHMARK(BM_AllocationsPerOperation)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
