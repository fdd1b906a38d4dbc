// The worker pool, serial queues and the timer service.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "brume/ide/host/execution.h"

namespace brume::host {
namespace {

// Tests how jobs are shared among threads: the fairness of serial queues, the number of workers in
// a pool, and the order of timers. Jobs run on other threads, so promises and gates fix the
// moments that matter, and a mutex guards what the jobs record. Errors thrown by jobs are
// collected through a reporter that points back at its own object, which must therefore stay alive
// while a worker can still report.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  Reporter reporter = std::make_shared<const std::function<void(const std::string&)>>([this](const std::string& t) {
    std::lock_guard lock(mutex);
    texts.push_back(t);
    changed.notify_all();
  });
  // Returns a copy of all texts so far, possibly more than n, and blocks for as long as fewer have
  // come.
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return texts.size() >= n; });
    return texts;
  }
};

// A gate the test opens once every job is queued.
struct Gate {
  std::promise<void> open;
  // A shared future can be copied, so each waiting job holds its own. It is made from open, which
  // must therefore be declared first.
  std::shared_future<void> opened = open.get_future().share();
};

TEST(SerialQueues, OneWorkerInterleavesQueuesInRunsOfAtMost64) {
  Reports reports;
  auto pool = std::make_shared<WorkerPool>(reports.reporter, 1, std::chrono::seconds(10));
  auto a = std::make_shared<SerialQueue>(pool);
  auto b = std::make_shared<SerialQueue>(pool);
  Gate gate;
  std::mutex m;
  std::string order;
  std::promise<void> done;
  pool->submit([f = gate.opened] { f.wait(); });  // holds the only worker until both queues are full
  for (int i = 0; i < 100; ++i) {
    a->add([&] { std::lock_guard l(m); order += 'a'; });
    // i is captured by value, since the loop has moved on by the time the job runs.
    b->add([&, i] {
      std::lock_guard l(m);
      order += 'b';
      if (i == 99) done.set_value();
    });
  }
  gate.open.set_value();
  done.get_future().wait();
  std::lock_guard l(m);
  // After 64 jobs a queue gives way to the other: 64 of a, 64 of b, then the 36 left of each, 200
  // in all.
  EXPECT_EQ(order, std::string(64, 'a') + std::string(64, 'b') + std::string(36, 'a') + std::string(36, 'b'));
  EXPECT_EQ(pool->workers(), 1u);
}

TEST(SerialQueues, AJobThatThrowsIsReportedAndTheQueueGoesOn) {
  Reports reports;
  auto pool = std::make_shared<WorkerPool>(reports.reporter, 4, std::chrono::seconds(10));
  auto q = std::make_shared<SerialQueue>(pool);
  std::promise<void> after;
  q->add([] { throw std::runtime_error("boom"); });
  q->add([] { throw 7; });
  q->add([&] { after.set_value(); });
  after.get_future().wait();
  // The first text is the exception's what(); the thrown int has none and gets the fixed text.
  EXPECT_EQ(reports.wait_for(2), (std::vector<std::string>{"boom", "the panic gave no message"}));
  q->close();
  EXPECT_FALSE(q->add([] {}));
}

TEST(WorkerPool, StartsAWorkerOnlyWhenTheIdleOnesAreFewerThanTheJobs) {
  Reports reports;
  auto pool = std::make_shared<WorkerPool>(reports.reporter, 8, std::chrono::seconds(10));
  Gate gate;
  std::promise<void> first_running;
  pool->submit([&, f = gate.opened] {
    first_running.set_value();
    f.wait();
  });
  // Makes sure the first worker is busy, so it cannot count as idle for the next job.
  first_running.get_future().wait();
  pool->submit([f = gate.opened] { f.wait(); });
  pool->submit([f = gate.opened] { f.wait(); });
  // All three jobs block on the gate, so each needs its own worker, well below the limit of 8.
  EXPECT_EQ(pool->workers(), 3u);
  gate.open.set_value();
  pool->exit_when_idle();
}

TEST(WorkerPool, ExitWhenIdleEndsTheWorkersAndALaterJobStartsOneAgain) {
  Reports reports;
  auto pool = std::make_shared<WorkerPool>(reports.reporter, 4, std::chrono::seconds(10));
  std::promise<void> first;
  pool->submit([&] { first.set_value(); });
  first.get_future().wait();
  pool->exit_when_idle();
  while (pool->workers() != 0) std::this_thread::yield();  // the idle worker ends without its 10 s wait
  std::promise<void> second;
  pool->submit([&] { second.set_value(); });
  // The count had reached 0, so this job can only run on a newly started worker.
  second.get_future().wait();
  pool->exit_when_idle();
}

TEST(Timers, RunInDeadlineOrderAndCancelledOnesNever) {
  Reports reports;
  auto timers = std::make_shared<TimerService>(reports.reporter);
  std::mutex m;
  std::vector<int> ran;
  std::promise<void> last;
  const uint64_t slow = timers->schedule(std::chrono::milliseconds(40), [&] {
    std::lock_guard l(m);
    ran.push_back(1);
    last.set_value();
  });
  const uint64_t cancelled = timers->schedule(std::chrono::milliseconds(10), [&] {
    std::lock_guard l(m);
    ran.push_back(2);
  });
  const uint64_t now = timers->schedule(std::chrono::nanoseconds(0), [&] {
    std::lock_guard l(m);
    ran.push_back(3);
  });
  // Must happen before the 10 ms deadline, or the timer may already have run.
  timers->cancel(cancelled);
  EXPECT_EQ((std::vector<uint64_t>{slow, cancelled, now}), (std::vector<uint64_t>{1, 2, 3}));
  // The 40 ms timer has the latest deadline, so a timer that escaped the cancel would have
  // recorded its 2 by now.
  last.get_future().wait();
  std::lock_guard l(m);
  // Deadlines decide, not the order of scheduling: 0 ms records 3, then 40 ms records 1.
  EXPECT_EQ(ran, (std::vector<int>{3, 1}));
}

}  // namespace
}  // namespace brume::host
