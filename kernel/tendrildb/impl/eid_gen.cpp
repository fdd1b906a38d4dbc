/*
 * Hands out entity ids from one atomic counter per partition and remembers the id given to each
 * ident. Both kinds of request draw on the same counters, so a memoized id is never handed out
 * again as a fresh one. Counters and memo live as long as the process.
 */
#include "kernel/tendrildb/impl/eid_gen.h"

#include "kernel/base/errors.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tendrildb::impl {

namespace {

std::array<std::atomic<int32_t>, kPartitionCount>& Counters() {
  // Zeroed counters make 1 the first sequence number. A function-local static is built on first
  // use, so ids can be requested during static initialization.
  static std::array<std::atomic<int32_t>, kPartitionCount> counters{};
  return counters;
}

struct Memo {
  std::mutex mutex;
  std::unordered_map<std::string, EID> ids;
};

Memo& TheMemo() {
  static Memo memo;
  return memo;
}

}  // namespace


EID EidGen::freshEID(int32_t partition) {
  if (partition < 0 || partition >= kPartitionCount) {
    throw quill::util::IndexOutOfBoundsException("partition " + std::to_string(partition) + " is not 0 to 4");
  }
  auto& counter = Counters()[static_cast<size_t>(partition)];
  // The counter stays at the last id handed out, so a used-up partition keeps refusing.
  int32_t last = counter.load(std::memory_order_relaxed);
  // A failed exchange reloads last, so next is worked out again. If two threads both read 7, one
  // stores 8 and the other retries and takes 9.
  int32_t next = sequenceAfter(partition, last);
  while (!counter.compare_exchange_weak(last, next, std::memory_order_relaxed)) next = sequenceAfter(partition, last);
  return MakeEid(partition, next);
}

int32_t EidGen::sequenceAfter(int32_t partition, int32_t last) {
  // The last usable sequence is 2^28 - 1: after 268435454 comes 268435455, and then the call
  // throws before the counter moves.
  if (last >= kSequenceLimit - 1) {
    throw quill::util::IllegalStateException("partition " + std::to_string(partition) +
                                             " has handed out all of its 268435455 entity ids");
  }
  return last + 1;
}

EID EidGen::memoizedEID(int32_t partition, std::string_view ident) {
  auto& memo = TheMemo();
  std::lock_guard lock(memo.mutex);
  // The lookup uses the ident alone, so a later request naming another partition gets the first
  // id. The lock is held until the id is stored, which keeps two threads from giving one ident two
  // ids.
  if (auto it = memo.ids.find(std::string(ident)); it != memo.ids.end()) return it->second;
  const EID eid = freshEID(partition);
  memo.ids.emplace(std::string(ident), eid);
  return eid;
}

}  // namespace tendrildb::impl
