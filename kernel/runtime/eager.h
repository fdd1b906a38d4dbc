#pragma once
// EagerTask: a task started on the calling thread at once and run there until its first suspension or
// its end. One that ends without suspending costs no job, no launch and no hand-over of threads, and
// its starter learns which case it is before it waits:
//
//   EagerTask<int> started(Compute(), context);   // runs Compute() now, in `context`
//   if (!started.done()) WatchTheClient();          // it suspended: it goes on where `context` says
//   int value = co_await started;                   // its value or failure, at once when done
//
// The task runs in `context` (its job, dispatcher and elements), which the starter keeps alive until
// the task has ended. Awaiting it adds no cancellation of its own: the job in `context` decides, as
// for a plain co_await of a task. The awaiter resumes through its own dispatcher. The object is pinned
// (the task's end meets its awaiter in it), and a task that has not ended at once must be awaited
// before the object goes.

#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/task.h"

#include <atomic>
#include <coroutine>
#include <exception>
#include <utility>

namespace quill::runtime {

template <class T = void>
class EagerTask {
  using Meeting = detail::EagerMeeting;

 public:
  EagerTask(Task<T> task, const Context& context) : handle_(std::exchange(task.handle_, {})) {
    auto& promise = handle_.promise();
    promise.set_context(&context);
    promise.set_eager(&meeting_);
    ResumeHere(context, handle_);
  }
  EagerTask(const EagerTask&) = delete;
  EagerTask& operator=(const EagerTask&) = delete;
  ~EagerTask() {
    // A frame that may still run cannot be freed, and leaving it would hide the fault.
    if (!done()) std::terminate();
    handle_.destroy();
  }

  // Whether the task has ended (at once, or since).
  bool done() const { return meeting_.state.load(std::memory_order_acquire) == Meeting::kDone; }

  class Awaiter {
   public:
    explicit Awaiter(EagerTask& task) : task_(task) {}
    bool await_ready() noexcept { return task_.done(); }
    template <RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> awaiting) noexcept {
      Meeting& meeting = task_.meeting_;
      meeting.awaiter_context = awaiting.promise().context();
      meeting.awaiter = awaiting;
      // Waits unless the task has ended meanwhile (which leaves the meeting done).
      int running = Meeting::kRunning;
      return meeting.state.compare_exchange_strong(running, Meeting::kWaiting, std::memory_order_acq_rel,
                                                   std::memory_order_acquire);
    }
    // The value (once) or the failure.
    T await_resume() { return task_.handle_.promise().result().get(); }

   private:
    EagerTask& task_;
  };
  Awaiter operator co_await() noexcept { return Awaiter(*this); }

 private:
  std::coroutine_handle<typename Task<T>::promise_type> handle_;
  Meeting meeting_;
};

}  // namespace quill::runtime
