/*
 * Packs entity ids and attribute ids into 32-bit words. Each part is range-checked before it is
 * shifted, so one field can't spill into its neighbour, and a value that doesn't fit throws
 * instead of being cut short.
 */
#include "kernel/tendrildb/ids.h"

#include "kernel/base/errors.h"

namespace tendrildb {

EID MakeEid(int32_t partition, int32_t sequence) {
  if (partition < 0 || partition >= kPartitionCount) {
    throw quill::util::IndexOutOfBoundsException("partition " + std::to_string(partition) + " is not 0 to 4");
  }
  if (sequence < 0 || sequence >= kSequenceLimit) {
    throw quill::util::IllegalArgumentException("entity sequence number " + std::to_string(sequence) +
                                                " does not fit in 28 bits");
  }
  // Partition 1 with sequence 5 gives 0x10000005, and PartitionOf reads the 1 back.
  return static_cast<EID>((static_cast<uint32_t>(partition) << kPartitionShift) | static_cast<uint32_t>(sequence));
}

const PartitionList& AllParts() {
  static const PartitionList parts{0, 1, 2, 3, 4};
  return parts;
}

Attribute Attribute::Make(int32_t memoized_id, Schema schema) {
  if (memoized_id < 0 || memoized_id >= kAttributeIdLimit) {
    throw quill::util::IllegalArgumentException("attribute ident id " + std::to_string(memoized_id) +
                                                " does not fit in 20 bits");
  }
  if (schema.value < 0 || schema.value > 127) {
    throw quill::util::IllegalArgumentException("schema value " + std::to_string(schema.value) + " is not 0 to 127");
  }
  // The result stays below 2^27, so it is never negative and, read as an entity id, lies in
  // partition 0 (SchemaPart). Id 5 with schema 8 gives 8388613.
  return Attribute(memoized_id | (schema.value << 20));
}

}  // namespace tendrildb
