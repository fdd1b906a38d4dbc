/*
 * Collects resumptions in the thread's innermost open batch and, on Flush, groups them by
 * dispatcher and sends one piece of work for each group. Batches on a thread form a stack through
 * outer_, so they must close in reverse order of opening, on the thread that opened them.
 */
#include "kernel/runtime/resume_batch.h"

#include "kernel/runtime/dispatcher.h"

#include <memory>
#include <utility>

namespace quill::runtime {

namespace {

thread_local ResumeBatch* open_batch = nullptr;

// The default dispatcher comes as a shared pointer; fallback_owner keeps it alive while the caller
// uses the raw one.
Dispatcher* DispatcherOf(const Context& context, DispatcherPtr& fallback_owner) {
  if (Dispatcher* own = context.dispatcher()) return own;
  fallback_owner = dispatchers::Default();
  return fallback_owner.get();
}

}  // namespace

ResumeBatch::ResumeBatch() : outer_(open_batch) { open_batch = this; }

ResumeBatch::~ResumeBatch() {
  Flush();
  open_batch = outer_;
}

// With no open batch Hold returns false, so the caller resumes the task itself.
ResumeBatch::Bypass::Bypass() : open_(std::exchange(open_batch, nullptr)) {}
ResumeBatch::Bypass::~Bypass() { open_batch = open_; }

bool ResumeBatch::Hold(const Context& context, std::coroutine_handle<> handle) {
  if (!open_batch) return false;
  open_batch->held_.push_back(Held{&context, handle});
  return true;
}

void ResumeBatch::Flush() {
  if (held_.empty()) return;
  std::vector<Held> held = std::move(held_);
  held_.clear();
  // What the hand-over resumes right here (an unconfined task, a refused dispatch) is not held again.
  ResumeBatch* const self = std::exchange(open_batch, outer_);
  // Marks entries already grouped. With dispatchers X, Y, X, the first pass sends entries 0 and 2
  // together, the second sends entry 1, and the third is skipped.
  std::vector<bool> sent(held.size(), false);
  for (size_t first = 0; first < held.size(); ++first) {
    if (sent[first]) continue;
    DispatcherPtr owner;
    Dispatcher* dispatcher = DispatcherOf(*held[first].context, owner);
    auto group = std::make_shared<std::vector<Held>>();
    for (size_t i = first; i < held.size(); ++i) {
      DispatcherPtr other_owner;
      if (!sent[i] && DispatcherOf(*held[i].context, other_owner) == dispatcher) {
        group->push_back(held[i]);
        sent[i] = true;
      }
    }
    std::function<void()> work = [group] {
      // A group of three dispatches two tasks and resumes the third here; a group of one only
      // resumes in place.
      for (size_t i = 0; i + 1 < group->size(); ++i) ResumeIn(*(*group)[i].context, (*group)[i].handle);
      ResumeHere(*group->back().context, group->back().handle);
    };
    if (!dispatcher->TryDispatch(work)) {
      // The dispatcher no longer runs work: each task takes ResumeIn's way out on its own.
      for (const Held& h : *group) ResumeIn(*h.context, h.handle);
    }
  }
  open_batch = self;
}

}  // namespace quill::runtime
