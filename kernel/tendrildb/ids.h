#pragma once
// Entity ids, partitions, attribute ids and the schema word packed into them.
//
//   entity id:    bits 28..31 partition (read unsigned), bits 0..27 sequence within the partition
//   attribute id: bits 0..19 memoized id of its ident, bits 20..26 schema, bits 27..31 zero

#include "kernel/base/record.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tendrildb {

using EID = int32_t;
using TX = int64_t;

inline constexpr int kPartitionCount = 5;
inline constexpr int kPartitionShift = 28;
inline constexpr int32_t kSequenceLimit = int32_t{1} << kPartitionShift;  // sequences lie below this
inline constexpr int32_t kAttributeIdLimit = int32_t{1} << 20;           // memoized ids of attributes lie below this
inline constexpr int32_t SchemaPart = 0;

// The partition number of an id: its top four bits, read without sign (0..15).
constexpr int32_t PartitionOf(EID eid) { return static_cast<int32_t>(static_cast<uint32_t>(eid) >> kPartitionShift); }
// The id of sequence number `sequence` in partition `partition`; both are checked.
EID MakeEid(int32_t partition, int32_t sequence);

// A list of partition numbers, visited in list order.
using PartitionList = std::vector<int32_t>;
// The default partition list 0, 1, 2, 3, 4.
const PartitionList& AllParts();

enum class Cardinality { One, Many };
QUILL_RECORD_ENUM(Cardinality, One, Many)
enum class Indexing { NOT_INDEXED, UNIQUE, INDEXED };
QUILL_RECORD_ENUM(Indexing, NOT_INDEXED, UNIQUE, INDEXED)
enum class RefFlags { UNIQUE, CASCADE_DELETE, CASCADE_DELETE_BY };
QUILL_RECORD_ENUM(RefFlags, UNIQUE, CASCADE_DELETE, CASCADE_DELETE_BY)

struct Schema {
  static constexpr int32_t kMany = 1, kRef = 2, kIndexed = 4, kUnique = 8, kCascadeDelete = 16,
                           kCascadeDeleteBy = 32, kRequired = 64;

  int32_t value = 0;

  constexpr Schema() = default;
  constexpr explicit Schema(int32_t bits) : value(bits) {}
  constexpr Schema(Cardinality cardinality, bool is_ref, bool indexed, bool unique, bool cascade_delete,
                   bool cascade_delete_by, bool required)
      : value((cardinality == Cardinality::Many ? kMany : 0) | (is_ref ? kRef : 0) | (indexed ? kIndexed : 0) |
              (unique ? kUnique : 0) | (cascade_delete ? kCascadeDelete : 0) |
              (cascade_delete_by ? kCascadeDeleteBy : 0) | (required ? kRequired : 0)) {}

  constexpr Cardinality cardinality() const { return (value & kMany) ? Cardinality::Many : Cardinality::One; }
  constexpr bool isMany() const { return (value & kMany) != 0; }
  constexpr bool isRef() const { return (value & kRef) != 0; }
  constexpr bool indexed() const { return (value & kIndexed) != 0; }
  constexpr bool unique() const { return (value & kUnique) != 0; }
  constexpr bool cascadeDelete() const { return (value & kCascadeDelete) != 0; }
  constexpr bool cascadeDeleteBy() const { return (value & kCascadeDeleteBy) != 0; }
  constexpr bool required() const { return (value & kRequired) != 0; }

  bool operator==(const Schema&) const = default;
};
QUILL_RECORD(Schema, value)

struct Attribute {
  int32_t attr = 0;

  constexpr Attribute() = default;
  constexpr explicit Attribute(int32_t id) : attr(id) {}
  // The attribute id of a memoized ident id and a schema; an id of 2^20 or more (or negative) is refused.
  static Attribute Make(int32_t memoized_id, Schema schema);
  static constexpr Attribute fromEID(EID eid) { return Attribute(eid); }

  constexpr EID eid() const { return attr; }
  constexpr Schema schema() const { return Schema(attr >> 20); }

  bool operator==(const Attribute&) const = default;
};
QUILL_RECORD(Attribute, attr)

struct AttributeHasher {
  size_t operator()(Attribute a) const { return static_cast<uint32_t>(a.attr); }
};

}  // namespace tendrildb
