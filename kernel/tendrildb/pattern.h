#pragma once
// Patterns: which positions of a datom (entity, attribute, value) a read fixes, as a 64-bit hash.
// Bits 63, 62 and 61 tell whether the entity, the attribute and the value are fixed; the low bits
// come from the fixed components. A read is affected by a change exactly when a pattern of a changed
// datom equals the pattern of the read.

#include "kernel/tendrildb/index_query.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tendrildb {

using PatternHash = int64_t;

struct Pattern {
  static constexpr int64_t kEntityBit = INT64_MIN;            // bit 63
  static constexpr int64_t kAttributeBit = int64_t{1} << 62;  // bit 62
  static constexpr int64_t kValueBit = int64_t{1} << 61;      // bit 61

  // At least one component must be given ("impossible" otherwise).
  static PatternHash patternHash(std::optional<EID> e, std::optional<Attribute> a, const std::optional<Value>& v);
  // The patterns of the reads that a datom (e, a, v) can change; at most six.
  static std::vector<PatternHash> patternHashes(EID e, Attribute a, const Value& v);
};

// The pattern of the datoms a query reads. A `RefsTo` read is keyed by the referenced id in the value
// position, which is the pattern every reference datom produces.
PatternHash patternHash(const IndexQuery& query);

}  // namespace tendrildb
