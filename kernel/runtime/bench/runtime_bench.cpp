// Task spawn-and-join and channel throughput of the runtime against Asio's own co_spawn and
// experimental::channel, both driven by one thread (RunBlocking's event loop / io_context::run).

#include "kernel/runtime/runtime.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;
using quill::runtime::Channel;
using quill::runtime::CoroutineScope;
using quill::runtime::RunBlocking;
using quill::runtime::Scope;
using quill::runtime::Task;

constexpr int kTasks = 1000;
constexpr int kMessages = 10000;

void BM_SpawnJoin_Runtime(benchmark::State& state) {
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
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_SpawnJoin_Runtime);

void BM_SpawnJoin_AsioCoSpawn(benchmark::State& state) {
  for (auto _ : state) {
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
    io.run();
    benchmark::DoNotOptimize(done + joined);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_SpawnJoin_AsioCoSpawn);

void BM_Channel_Runtime(benchmark::State& state) {
  const int capacity = static_cast<int>(state.range(0));
  for (auto _ : state) {
    long sum = RunBlocking([&](Scope scope) -> Task<long> {
      Channel<int> ch(capacity);
      scope.Launch([ch]() -> Task<void> {
        for (int i = 0; i < kMessages; ++i) co_await ch.Send(i);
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
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Channel_Runtime)->Arg(0)->Arg(64);

void BM_Channel_AsioExperimental(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  using AsioChannel = asio::experimental::channel<void(boost::system::error_code, int)>;
  for (auto _ : state) {
    asio::io_context io(1);
    AsioChannel ch(io, capacity);
    long total = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kMessages; ++i) co_await ch.async_send(boost::system::error_code(), i, asio::use_awaitable);
          ch.close();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kMessages; ++i) total += co_await ch.async_receive(asio::use_awaitable);
        },
        asio::detached);
    io.run();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_Channel_AsioExperimental)->Arg(0)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
