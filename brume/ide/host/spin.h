#pragma once
// A short wait without sleeping, for the hand-offs between the IDE's threads and the host's workers:
// the other side of a round trip usually answers within microseconds, far sooner than a thread that
// went to sleep on a condition wakes up again.

#include <chrono>
#include <thread>

namespace brume::host {

// How long a hand-off polls before its thread goes to sleep.
inline constexpr std::chrono::microseconds kHandOffPoll{50};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls `done` until it holds or `until` has passed, and gives its last answer. After a few
// microseconds of plain polling it yields the processor between polls, so that the side it waits
// for can run when both share one processor.
template <class Done>
bool poll_until(std::chrono::steady_clock::time_point until, Done&& done) {
  for (unsigned polls = 1;; ++polls) {
    if (done()) return true;
    if (polls % 32 == 0 && std::chrono::steady_clock::now() >= until) return done();
    if (polls < 256) {
      cpu_relax();
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace brume::host
