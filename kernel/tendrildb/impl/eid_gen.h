#pragma once
// Process-wide source of entity ids: one counter per partition, and a memo that gives each ident one id
// of its partition for the life of the process. Safe from any thread.

#include "kernel/tendrildb/ids.h"

#include <string_view>

namespace tendrildb::impl {

struct EidGen {
  // The next id of `partition` (0 to 4); the first one has sequence 1. A partition whose 28-bit
  // sequence is used up refuses further ids.
  static EID freshEID(int32_t partition);
  // The id remembered for `ident`, taken from `partition` on its first request.
  static EID memoizedEID(int32_t partition, std::string_view ident);

  // The sequence number that follows `last` in `partition`; fails when the 28 bits are used up.
  static int32_t sequenceAfter(int32_t partition, int32_t last);
};

}  // namespace tendrildb::impl
