#pragma once
// Waiting by watching: a thread that expects an event within microseconds (the answer to a request it
// handed to another thread, or that thread's next request) looks for it in a loop instead of parking,
// so that neither side makes a system call: on a virtual machine the wake-up of a parked thread on an
// idle CPU costs tens of microseconds.

#include <sched.h>

#include <chrono>

namespace quill::runtime {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long a watch keeps its CPU before it yields it between looks: enough for the answer of a request
// on a warm thread nearby. Past it, on a loaded machine, the thread it waits for (often ready to run on
// this very CPU) gets the CPU, so the watches keep no CPU busier than the waits they replace.
inline constexpr std::chrono::microseconds kWatchBeforeYield{5};

// Looks at done() until it holds (true) or `budget` has passed since `started` (false): for the first
// `beforeYield` on the CPU, then yielding it between looks, so that on a loaded machine the thread
// this one waits for can run here. between() runs after each look that found nothing (work that can
// wait for an idle moment).
template <class Done, class Between>
bool WatchFor(std::chrono::steady_clock::time_point started, std::chrono::microseconds budget,
              std::chrono::microseconds beforeYield, Done&& done, Between&& between) {
  const auto yieldFrom = started + beforeYield;
  const auto until = started + budget;
  for (unsigned round = 1;; ++round) {
    if (done()) return true;
    between();
    CpuRelax();
    if (round % 32 != 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    if (now >= yieldFrom) sched_yield();
  }
}

template <class Done>
bool WatchFor(std::chrono::steady_clock::time_point started, std::chrono::microseconds budget,
              std::chrono::microseconds beforeYield, Done&& done) {
  return WatchFor(started, budget, beforeYield, done, [] {});
}

}  // namespace quill::runtime
