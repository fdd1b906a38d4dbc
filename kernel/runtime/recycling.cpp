#include "kernel/runtime/recycling.h"

#include "kernel/base/allocator_settings.h"

#include <array>
#include <utility>

namespace quill::runtime::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif

constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = 64;  // blocks up to 1 KiB
constexpr std::size_t kMaxBlocksPerClass = 1024;
constexpr std::size_t kMaxBytesPerThread = std::size_t{2} << 20;

struct FreeBlock {
  FreeBlock* next;
};

class ThreadCache {
 public:
  ~ThreadCache() { Close(); }
  // Gives every kept block back; from then on the thread keeps none.
  void Close() noexcept {
    alive_ = false;
    for (auto& head : heads_) {
      while (head) ::operator delete(std::exchange(head, head->next));
    }
  }
  void* Take(std::size_t cls) {
    if (credits_[cls] < kMaxBlocksPerClass) ++credits_[cls];
    FreeBlock* block = heads_[cls];
    if (!block) return nullptr;
    heads_[cls] = block->next;
    --counts_[cls];
    bytes_ -= (cls + 1) * kGrain;
    return block;
  }
  bool Keep(void* p, std::size_t cls) {
    const std::size_t size = (cls + 1) * kGrain;
    if (!alive_ || credits_[cls] == 0 || counts_[cls] >= kMaxBlocksPerClass || bytes_ + size > kMaxBytesPerThread) {
      return false;
    }
    if (const quill::util::OwnBlockTest own = quill::util::ownBlockTest; own && !own(p)) return false;
    --credits_[cls];
    auto* block = static_cast<FreeBlock*>(p);
    block->next = heads_[cls];
    heads_[cls] = block;
    ++counts_[cls];
    bytes_ += size;
    return true;
  }

 private:
  std::array<FreeBlock*, kClasses> heads_{};
  std::array<std::size_t, kClasses> counts_{};
  // A thread keeps a freed block only against a block of its class that it took itself: a thread
  // that frees what others allocated (a consumer of their work) would otherwise fill its cache with
  // blocks it never reuses. So a cache never holds more than its thread's own recent use.
  std::array<std::size_t, kClasses> credits_{};
  std::size_t bytes_ = 0;
  bool alive_ = true;
};

// Blocks freed once the thread's cache is closed (or being destroyed) go to the allocator.
thread_local ThreadCache cache;

std::size_t ClassOf(std::size_t size) { return (size + kGrain - 1) / kGrain - 1; }

}  // namespace

void* AllocateRecycled(std::size_t size) {
  if (kRecycle && size > 0 && size <= kClasses * kGrain) {
    const std::size_t cls = ClassOf(size);
    if (void* block = cache.Take(cls)) return block;
    return ::operator new((cls + 1) * kGrain);
  }
  return ::operator new(size);
}

void CloseThreadRecycling() noexcept { cache.Close(); }

void FreeRecycled(void* block, std::size_t size) noexcept {
  if (!block) return;
  if (kRecycle && size > 0 && size <= kClasses * kGrain) {
    if (!cache.Keep(block, ClassOf(size))) ::operator delete(block);
    return;
  }
  ::operator delete(block, size);
}

}  // namespace quill::runtime::detail
