/*
 * Describes each index query as a plain record that can be compared, printed and hashed, so that a
 * query can serve as a hash key. The Result alias of a record names the type its answer has, and
 * QueryResult joins these types into one variant. Several queries share DatomList, so a result
 * alone does not tell which query it answers.
 */
#pragma once
// The closed family of index queries and their results.

#include "kernel/base/record.h"
#include "kernel/tendrildb/datom.h"
#include "kernel/tendrildb/ids.h"
#include "kernel/tendrildb/value.h"

#include <optional>
#include <variant>
#include <vector>

namespace tendrildb {

using DatomList = std::vector<Datom>;

namespace query {

struct Column {
  using Result = DatomList;
  Attribute attribute;
  PartitionList partitions = AllParts();
  bool operator==(const Column&) const = default;
};
// The macro knows just the fields named here, so a new field has to be added to this list as well,
// while the defaulted equality picks it up by itself.
QUILL_RECORD(Column, attribute, partitions)

struct Entity {
  using Result = DatomList;
  EID eid;
  bool operator==(const Entity&) const = default;
};
QUILL_RECORD(Entity, eid)

struct GetMany {
  using Result = DatomList;
  EID eid;
  Attribute attribute;
  bool operator==(const GetMany&) const = default;
};
QUILL_RECORD(GetMany, eid, attribute)

struct GetOne {
  using Result = std::optional<Versioned>;
  EID eid;
  Attribute attribute;
  // Part of equality and of the record's field list, so the same lookup with and without the flag
  // makes two different keys.
  bool throwIfNoEntity = false;
  bool operator==(const GetOne&) const = default;
};
QUILL_RECORD(GetOne, eid, attribute, throwIfNoEntity)

struct LookupMany {
  using Result = DatomList;
  Attribute attribute;
  Value value;
  PartitionList partitions = AllParts();
  bool operator==(const LookupMany&) const = default;
};
QUILL_RECORD(LookupMany, attribute, value, partitions)

struct LookupUnique {
  using Result = std::optional<VersionedEID>;
  Attribute attribute;
  Value value;
  PartitionList partitions = AllParts();
  bool operator==(const LookupUnique&) const = default;
};
QUILL_RECORD(LookupUnique, attribute, value, partitions)

struct RefsTo {
  using Result = DatomList;
  EID eid;
  PartitionList partitions = AllParts();
  bool operator==(const RefsTo&) const = default;
};
QUILL_RECORD(RefsTo, eid, partitions)

struct Contains {
  using Result = std::optional<TX>;
  EID eid;
  Attribute attribute;
  Value value;
  bool operator==(const Contains&) const = default;
};
QUILL_RECORD(Contains, eid, attribute, value)

// Declared for completeness; nothing makes it and every reader refuses it.
struct All {
  using Result = DatomList;
  bool operator==(const All&) const = default;
};
// Written by hand because there are no fields to list; the visitors in ToString and QueryHash need
// a text and a hash for each alternative.
inline void QuillText(std::string& out, const All&) { out += "All()"; }
inline int32_t QuillHash(const All&) { return 0; }

}  // namespace query

using IndexQuery = std::variant<query::Column, query::Entity, query::GetMany, query::GetOne, query::LookupMany,
                                query::LookupUnique, query::RefsTo, query::Contains, query::All>;
using QueryResult =
    std::variant<DatomList, std::optional<Versioned>, std::optional<VersionedEID>, std::optional<TX>>;

std::string ToString(const IndexQuery& q);
int32_t QueryHash(const IndexQuery& q);

struct IndexQueryHasher {
  // The cast to 32 unsigned bits stops sign extension: a hash of -1 becomes 4294967295 instead of
  // a size_t with all its bits set on a 64-bit platform.
  size_t operator()(const IndexQuery& q) const { return static_cast<uint32_t>(QueryHash(q)); }
};

}  // namespace tendrildb
