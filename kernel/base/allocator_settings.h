#pragma once
// The C allocator's settings that a program fixes once, before main: they must be in place before any
// thread has taken an allocator arena. A program sets them in the initializer of a namespace-scope
// constant of one of its own files:
//
//   const bool kAllocatorSet = quill::util::ApplyAllocatorSettings({.fastBins = false});
//
// In a program linked with mimalloc (VELMORA_MIMALLOC) the settings that apply to it are given to it.

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(VELMORA_MIMALLOC)
#include <mimalloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quill::util {

struct AllocatorSettings {
  // The most arenas the allocator makes; 0 leaves its own limit. Each arena keeps the memory it once
  // held, so an arena per thread grows resident memory with every burst of threads.
  int maxArenas = 0;
  // Without fast bins a freed small chunk merges with its free neighbours at once, instead of in a
  // later sweep over every fast bin (which large frees of many small objects trigger again and again)
  // that leaves merged chunks at the top of a thread's arena, never given back.
  bool fastBins = true;
  // Milliseconds that memory freed in whole pages stays with the allocator before it goes back to the
  // system; negative leaves the allocator's own delay (mimalloc's 25 ms). Memory given back and then
  // needed again costs a page fault per page: a burst that frees and refills its memory within the
  // delay faults only once. A variable of the allocator's own (MIMALLOC_DECOMMIT_DELAY) still wins.
  int freedKeptMs = -1;
};

// Whether `block` was allocated from the calling thread's own heap: set by ApplyAllocatorSettings in a
// program whose allocator can tell (mimalloc), null otherwise. A cache of freed blocks asks it so as to
// keep only its own thread's: a block of another thread, kept, holds a page of that thread's heap
// resident after the thread has ended.
using OwnBlockTest = bool (*)(const void* block) noexcept;
inline OwnBlockTest ownBlockTest = nullptr;

// Gives the memory that the calling thread's heap holds free back to the system now, rather than when
// the thread next allocates (which an idle thread may not do for hours): set by ApplyAllocatorSettings
// where the allocator keeps freed pages per thread (mimalloc), null otherwise. A thread that goes idle
// calls it; it costs a walk over the thread's heap.
using FreePagesRelease = void (*)() noexcept;
inline FreePagesRelease releaseThreadFreePages = nullptr;

// Hands the calling thread's heap over as the thread ends: its free memory goes back to the system and
// its pages still in use to the threads that go on (which take them over when they need pages). Set by
// ApplyAllocatorSettings where the allocator has per-thread heaps (mimalloc), null otherwise. The
// allocator means to do this by itself when a thread ends, but this program's pool workers were seen
// to end with their heap's memory still marked as theirs: no thread took it over, and its free pages
// stayed resident for as long as the process ran.
using ThreadHeapEnd = void (*)() noexcept;
inline ThreadHeapEnd endThreadHeap = nullptr;

#if defined(VELMORA_MIMALLOC)
namespace detail {
inline long freedKeptDelay = 0;  // the delay the program runs with, set once before main
}  // namespace detail
#endif

// Applies `settings` where the allocator takes them (glibc, mimalloc); true, for a namespace-scope initializer.
inline bool ApplyAllocatorSettings(const AllocatorSettings& settings) {
#if defined(VELMORA_MIMALLOC)
#ifdef _WIN32
  const bool delayGiven = _wgetenv(L"MIMALLOC_DECOMMIT_DELAY") != nullptr;
#else
  const bool delayGiven = std::getenv("MIMALLOC_DECOMMIT_DELAY") != nullptr;
#endif
  if (settings.freedKeptMs >= 0 && !delayGiven) {
    mi_option_set(mi_option_decommit_delay, settings.freedKeptMs);
  }
  detail::freedKeptDelay = mi_option_get(mi_option_decommit_delay);
  ownBlockTest = [](const void* block) noexcept { return mi_heap_contains_block(mi_heap_get_default(), block); };
  endThreadHeap = []() noexcept { mi_thread_done(); };
  // A collection only schedules the release of what it frees, after the delay; with none it releases
  // at once. The delay is the program's own again right after, whichever thread set it meanwhile.
  releaseThreadFreePages = []() noexcept {
    mi_option_set(mi_option_decommit_delay, 0);
    mi_collect(true);
    mi_option_set(mi_option_decommit_delay, detail::freedKeptDelay);
  };
#elif defined(__GLIBC__)
  if (settings.maxArenas > 0) ::mallopt(M_ARENA_MAX, settings.maxArenas);
  if (!settings.fastBins) ::mallopt(M_MXFAST, 0);
#else
  (void)settings;
#endif
  return true;
}

}  // namespace quill::util
