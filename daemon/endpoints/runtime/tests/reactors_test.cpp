#include "daemon/endpoints/runtime/shared/reactors.h"
#include "kernel/runtime/tests/thread_stacks.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using app::daemon::endpoints::runtime::shared::ConnectionReactor;
using app::daemon::endpoints::runtime::shared::ConnectionReactorCount;
using app::daemon::endpoints::runtime::shared::ConnectionReactorLimit;
using app::daemon::endpoints::runtime::shared::ConnectionReactors;
using app::daemon::endpoints::runtime::shared::MakeReactorDispatcher;
using app::daemon::endpoints::runtime::shared::NextConnectionReactor;
using quill::runtime::testing::AwaitUnmapped;
using quill::runtime::testing::StackBounds;
using quill::runtime::testing::StillMapped;
using quill::runtime::testing::ThisThreadsStack;

// A single-thread reactor of the test's own, with a dispatcher over it.
class OwnReactor : public ::testing::Test {
 protected:
  ~OwnReactor() override {
    guard.reset();
    thread.join();
  }
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  quill::runtime::DispatcherPtr dispatcher = MakeReactorDispatcher(context, "test-reactor");
  std::thread thread{[this] { context.run(); }};
};

TEST_F(OwnReactor, OnItsThreadWorkRunsAtOnceAndNestedWorkAfterIt) {
  std::promise<std::vector<std::string>> done;
  asio::post(context, [&] {
    std::vector<std::string> order;
    dispatcher->Dispatch([&] {
      order.push_back("outer");
      dispatcher->Dispatch([&] { order.push_back("nested"); });
      order.push_back("outer ends");
    });
    order.push_back("returned");  // the dispatch ran before it returned, with no post in between
    done.set_value(order);
  });
  EXPECT_EQ(done.get_future().get(), (std::vector<std::string>{"outer", "outer ends", "nested", "returned"}));
}

TEST_F(OwnReactor, FromAnotherThreadWorkGoesToTheReactorThread) {
  std::promise<std::thread::id> ranOn;
  dispatcher->Dispatch([&] { ranOn.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(ranOn.get_future().get(), thread.get_id());
}

// Whether work given to the dispatcher runs on the lease's reactor thread.
bool RunsOnItsReactor(const ConnectionReactor& lease) {
  std::promise<bool> onReactor;
  lease.dispatcher()->Dispatch([&] { onReactor.set_value(lease.context().get_executor().running_in_this_thread()); });
  auto answer = onReactor.get_future();
  return answer.wait_for(60s) == std::future_status::ready && answer.get();
}

TEST(ConnectionReactorRetirement, IdleReactorsEndButTheLastOneStaysAndFreedPlacesServeAgain) {
  ConnectionReactors reactors(3, 0ms);
  std::vector<ConnectionReactor> held;
  for (int i = 0; i < 3; ++i) held.push_back(reactors.next());
  ASSERT_EQ(reactors.running(), 3u);
  // The first connection stays: its reactor does not end while it serves it.
  held.erase(held.begin() + 1, held.end());
  reactors.awaitRunningAtMost(1);
  EXPECT_TRUE(RunsOnItsReactor(held.front()));
  // Once that one is idle as well it is the last one, and it serves the next connection.
  held.clear();
  const ConnectionReactor next = reactors.next();
  EXPECT_EQ(reactors.running(), 1u);
  EXPECT_TRUE(RunsOnItsReactor(next));
  // Concurrent connections start threads again in the places that were freed.
  const ConnectionReactor second = reactors.next();
  const ConnectionReactor third = reactors.next();
  EXPECT_EQ(reactors.running(), 3u);
  EXPECT_NE(&second.context(), &next.context());
  EXPECT_NE(&third.context(), &second.context());
  EXPECT_TRUE(RunsOnItsReactor(second));
  EXPECT_TRUE(RunsOnItsReactor(third));
}

TEST(ConnectionReactorRetirement, ARetiredReactorsStackIsGivenBack) {
  // A stack that the C library kept for its next thread would stay mapped, its top pages resident.
  ConnectionReactors reactors(2, 0ms);
  const ConnectionReactor stays = reactors.next();
  std::optional<ConnectionReactor> retiring = reactors.next();
  ASSERT_NE(&retiring->context(), &stays.context());
  std::promise<StackBounds> stack;
  asio::post(retiring->context(), [&] { stack.set_value(ThisThreadsStack()); });
  const StackBounds bounds = stack.get_future().get();
  ASSERT_TRUE(StillMapped(bounds));
  retiring.reset();
  reactors.awaitRunningAtMost(1);
  EXPECT_TRUE(AwaitUnmapped(bounds)) << "the retired reactor's stack stays mapped";
}

TEST(ConnectionReactorRetirement, ACopyOfALeasesDispatcherKeepsItsReactorRunning) {
  ConnectionReactors reactors(2, 0ms);
  // A task that goes on on its connection's reactor after the connection's I/O has moved elsewhere.
  quill::runtime::DispatcherPtr task;
  asio::io_context* taskReactor = nullptr;
  {
    ConnectionReactor kept = reactors.next();
    const ConnectionReactor other = reactors.next();
    ASSERT_EQ(reactors.running(), 2u);
    task = kept.dispatcher();
    taskReactor = &kept.context();
    kept.release();
  }
  // Both leases have gone: the other reactor ends, the task's stays.
  reactors.awaitRunningAtMost(1);
  std::promise<bool> onReactor;
  task->Dispatch([&] { onReactor.set_value(taskReactor->get_executor().running_in_this_thread()); });
  auto answer = onReactor.get_future();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(answer.get());
}

TEST(ConnectionReactorRetirement, OnceNoReactorIsUsedTheOneThatStaysRunsTheIdleWork) {
  std::promise<std::thread::id> idleOn;
  std::atomic<int> idleRuns{0};
  // The first time, the process is busy elsewhere: it asks to be called again.
  ConnectionReactors reactors(2, 0ms, [&] {
    const int run = idleRuns++;
    if (run == 1) idleOn.set_value(std::this_thread::get_id());
    return run >= 1;
  });
  {
    const ConnectionReactor first = reactors.next();
    const ConnectionReactor second = reactors.next();
    ASSERT_EQ(reactors.running(), 2u);
  }
  auto ranOn = idleOn.get_future();
  ASSERT_EQ(ranOn.wait_for(60s), std::future_status::ready);
  const std::thread::id idleThread = ranOn.get();
  EXPECT_EQ(reactors.running(), 1u);
  EXPECT_EQ(idleRuns.load(), 2);
  const ConnectionReactor next = reactors.next();
  std::promise<std::thread::id> nextOn;
  next.dispatcher()->Dispatch([&] { nextOn.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(nextOn.get_future().get(), idleThread);
}

TEST(ConnectionReactorRetirement, AReactorUsedAgainWithinItsIdlePeriodGoesOn) {
  ConnectionReactors reactors(2, 1h);
  std::vector<ConnectionReactor> held;
  held.push_back(reactors.next());
  held.push_back(reactors.next());
  const asio::io_context* idle = &held.back().context();
  held.pop_back();
  held.push_back(reactors.next());
  EXPECT_EQ(&held.back().context(), idle);
  EXPECT_EQ(reactors.running(), 2u);
  EXPECT_TRUE(RunsOnItsReactor(held.back()));
}

// Connections that come at once while the only place is being filled wait for that reactor and share it.
TEST(ConnectionReactors, ConnectionsThatComeWhileTheReactorsStartAllGetAPlace) {
  constexpr int kClients = 8;
  ConnectionReactors reactors(1, 1h);
  std::latch go(kClients);
  std::vector<std::future<ConnectionReactor>> leases;
  for (int i = 0; i < kClients; ++i) {
    leases.push_back(std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return reactors.next();
    }));
  }
  std::vector<ConnectionReactor> held;
  for (auto& lease : leases) held.push_back(lease.get());
  EXPECT_EQ(reactors.running(), 1u);
  for (const auto& lease : held) {
    EXPECT_EQ(&lease.context(), &held.front().context());
    EXPECT_TRUE(RunsOnItsReactor(lease));
  }
}

// The runtime's reactor, which makes the connection reactors, may take a place itself.
TEST(ConnectionReactors, TheRuntimesReactorTakesAPlaceToo) {
  ConnectionReactors reactors(2, 1h);
  std::promise<ConnectionReactor> taken;
  asio::post(quill::runtime::Reactor(), [&] { taken.set_value(reactors.next()); });
  auto lease = taken.get_future();
  ASSERT_EQ(lease.wait_for(60s), std::future_status::ready);
  const ConnectionReactor onRuntime = lease.get();
  EXPECT_TRUE(RunsOnItsReactor(onRuntime));
  const ConnectionReactor another = reactors.next();
  EXPECT_NE(&another.context(), &onRuntime.context());
  EXPECT_EQ(reactors.running(), 2u);
}

// Asynchronous signals go to the threads that expect them, never to a connection reactor, whoever
// asked for it.
TEST(ConnectionReactors, AReactorRunsWithEverySignalBlocked) {
  sigset_t none;
  sigemptyset(&none);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, nullptr), 0);  // this thread takes every signal
  ConnectionReactors reactors(1, 1h);
  const ConnectionReactor lease = reactors.next();
  std::promise<sigset_t> mask;
  lease.dispatcher()->Dispatch([&] {
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    mask.set_value(blocked);
  });
  const sigset_t blocked = mask.get_future().get();
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1}) EXPECT_TRUE(sigismember(&blocked, signal)) << signal;
}

TEST(ConnectionReactors, ClientsOneAfterAnotherShareOneThreadAndConcurrentOnesSpread) {
  const asio::io_context* first = nullptr;
  {
    const ConnectionReactor lease = NextConnectionReactor();
    first = &lease.context();
  }
  const std::size_t started = ConnectionReactorCount();
  for (int i = 0; i < 4; ++i) {
    const ConnectionReactor lease = NextConnectionReactor();
    EXPECT_EQ(&lease.context(), first);
  }
  EXPECT_EQ(ConnectionReactorCount(), started);  // no thread for a connection that came after another

  // As many connections at once as there may be reactors: each has a reactor of its own.
  std::vector<ConnectionReactor> held;
  std::vector<const asio::io_context*> contexts;
  for (std::size_t i = 0; i < ConnectionReactorLimit(); ++i) {
    held.push_back(NextConnectionReactor());
    contexts.push_back(&held.back().context());
  }
  std::sort(contexts.begin(), contexts.end());
  EXPECT_EQ(std::unique(contexts.begin(), contexts.end()), contexts.end());
  EXPECT_EQ(ConnectionReactorCount(), ConnectionReactorLimit());
  // One more shares a reactor; the next one, after a connection has ended, takes that one's place.
  held.push_back(NextConnectionReactor());
  EXPECT_EQ(ConnectionReactorCount(), ConnectionReactorLimit());
  const asio::io_context* freed = &held.front().context();
  if (freed == &held.back().context()) freed = &held[1 % ConnectionReactorLimit()].context();
  const auto gone = std::find_if(held.begin(), held.end() - 1, [&](const ConnectionReactor& r) { return &r.context() == freed; });
  held.erase(gone);
  const ConnectionReactor next = NextConnectionReactor();
  EXPECT_EQ(&next.context(), freed);
}

// A process kept to some of the machine's CPUs (a container, taskset) makes no more reactors than it
// may run at once.
TEST(ConnectionReactors, TheLimitIsTheCPUsTheProcessMayRunOn) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(ConnectionReactorLimit(), std::min<std::size_t>(CPU_COUNT(&set), 16));
}

TEST(ConnectionReactors, ALeaseGivenUpEarlyFreesItsPlace) {
  std::vector<ConnectionReactor> held;
  for (std::size_t i = 0; i < ConnectionReactorLimit(); ++i) held.push_back(NextConnectionReactor());
  const asio::io_context* place = &held.back().context();
  held.back().release();  // a connection whose I/O has moved to another reactor
  const ConnectionReactor next = NextConnectionReactor();
  EXPECT_EQ(&next.context(), place);
}

TEST(ConnectionReactors, WorkOfALeaseRunsOnItsReactorThread) {
  const ConnectionReactor lease = NextConnectionReactor();
  std::promise<bool> onReactor;
  lease.dispatcher()->Dispatch([&] { onReactor.set_value(lease.context().get_executor().running_in_this_thread()); });
  EXPECT_TRUE(onReactor.get_future().get());
}

}  // namespace
