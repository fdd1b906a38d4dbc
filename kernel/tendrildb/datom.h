/*
 * Holds a fact with its transaction and an added flag, plus smaller records that mostly keep a
 * subset of those fields. Datom declares its own hash and text functions, while the smaller
 * records are handed to QUILL_RECORD with their fields in declaration order.
 */
#pragma once
// The datom and the small records derived from it.

#include "kernel/base/record.h"
#include "kernel/tendrildb/ids.h"
#include "kernel/tendrildb/value.h"

#include <optional>
#include <ostream>
#include <string>

namespace tendrildb {

struct Datom {
  EID eid;
  Attribute attr;
  Value value;
  TX tx;
  bool added;

  // Two datoms that differ only in added are unequal; QuillHash mixes in the same five fields.
  bool operator==(const Datom&) const = default;
};
int32_t QuillHash(const Datom& d);
// "Datom[eid, Attribute(attr=..), value, tx, added]"
void QuillText(std::string& out, const Datom& d);
std::string ToString(const Datom& d);
std::ostream& operator<<(std::ostream& os, const Datom& d);

struct DatomHasher {
  // Going through uint32_t prevents sign extension: with a 64-bit size_t, a hash of -1 becomes
  // 4294967295, not the largest size_t.
  size_t operator()(const Datom& d) const { return static_cast<uint32_t>(QuillHash(d)); }
};

struct EAV {
  EID eid;
  Attribute attr;
  Value value;
  bool operator==(const EAV&) const = default;
};
QUILL_RECORD(EAV, eid, attr, value)

struct EAVa {
  EID eid;
  Attribute attr;
  Value value;
  bool added;
  bool operator==(const EAVa&) const = default;
};
QUILL_RECORD(EAVa, eid, attr, value, added)

// The key of a fact without its value.
struct EAT {
  EID e;
  Attribute a;
  TX t;
  bool operator==(const EAT&) const = default;
};
QUILL_RECORD(EAT, e, a, t)

struct Versioned {
  std::optional<Value> x;
  TX tx;
  bool operator==(const Versioned&) const = default;
};
QUILL_RECORD(Versioned, x, tx)

struct VersionedEID {
  EID eid;
  TX tx;
  bool operator==(const VersionedEID&) const = default;
};
QUILL_RECORD(VersionedEID, eid, tx)

struct ReduceDecision {
  bool continueReduce;
  bool operator==(const ReduceDecision&) const = default;
};
QUILL_RECORD(ReduceDecision, continueReduce)

struct DatomFuncs {
  static EAV eav(const Datom& d) { return EAV{d.eid, d.attr, d.value}; }
  // Drops added, so two EAVa records that differ only in that flag give equal results.
  static EAV eav(const EAVa& d) { return EAV{d.eid, d.attr, d.value}; }
};

}  // namespace tendrildb
