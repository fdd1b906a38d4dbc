#pragma once
// A resume batch holds back the resumptions requested on its thread (a completed wait, a channel
// hand-over) while it is open, and hands them over when it closes with one piece of work per
// dispatcher. That piece dispatches all but one of its tasks again from the dispatcher's own thread and
// resumes the last in place: a thread that completes a burst of waits pays for one wake-up per
// dispatcher instead of one per waiter, and the waiters still run in parallel.
// Open one only around code that does not suspend: what it holds waits until it closes.

#include "kernel/runtime/context.h"

#include <coroutine>
#include <vector>

namespace quill::runtime {

class ResumeBatch {
 public:
  ResumeBatch();
  ~ResumeBatch();
  ResumeBatch(const ResumeBatch&) = delete;
  ResumeBatch& operator=(const ResumeBatch&) = delete;

  // Hands over what is held so far; the batch stays open.
  void Flush();
  size_t held() const { return held_.size(); }

  // While it lives, resumptions on its thread go out at once: around code that may block until what
  // it resumes has run.
  class Bypass {
   public:
    Bypass();
    ~Bypass();
    Bypass(const Bypass&) = delete;
    Bypass& operator=(const Bypass&) = delete;

   private:
    ResumeBatch* open_;
  };

  // Takes the resumption when a batch is open on the calling thread (ResumeIn asks first).
  static bool Hold(const Context& context, std::coroutine_handle<> handle);

 private:
  struct Held {
    const Context* context;  // lives in the suspended task's frame
    std::coroutine_handle<> handle;
  };
  std::vector<Held> held_;
  ResumeBatch* outer_;
};

}  // namespace quill::runtime
