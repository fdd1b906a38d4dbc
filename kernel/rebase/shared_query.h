/*
 * Holds each kind of index query as a plain value record and joins the eight kinds in one variant,
 * so that a query can sit inside a larger record, be compared by value and be written as JSON.
 * Some alternatives have the same fields, GetMany and GetOne for one, so it is the alternative
 * held, and its serial name in the JSON, that tells such queries apart. A new kind therefore needs
 * its struct, its QUILL_RECORD line and its place in the variant together.
 */
#pragma once
// The shared form of the index queries: entities by UID, attributes by ident, values in durable form.
// Partition lists and GetOne's throwIfNoEntity have no shared counterpart; All has no shared variant.

#include "kernel/base/record.h"
#include "kernel/durable/durable_value.h"
#include "kernel/util/uid.h"

#include <string>
#include <variant>

namespace quill::kernel::rebase {

namespace shared_query {

struct Column {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedQuery.Column";
  std::string attribute;
  bool operator==(const Column&) const = default;
};
QUILL_RECORD(Column, attribute)

struct Contains {
  // This string is the "type" tag in the JSON, so changing it changes the written form even when
  // the C++ name stays the same.
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedQuery.Contains";
  util::UID uid;
  std::string attribute;
  DurableDbValue value;
  bool operator==(const Contains&) const = default;
};
QUILL_RECORD(Contains, uid, attribute, value)

struct Entity {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedQuery.Entity";
  util::UID uid;
  bool operator==(const Entity&) const = default;
};
QUILL_RECORD(Entity, uid)

struct GetMany {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedQuery.GetMany";
  util::UID uid;
  std::string attribute;
  bool operator==(const GetMany&) const = default;
};
QUILL_RECORD(GetMany, uid, attribute)

struct GetOne {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedQuery.GetOne";
  util::UID uid;
  std::string attribute;
  bool operator==(const GetOne&) const = default;
};
QUILL_RECORD(GetOne, uid, attribute)

struct LookupMany {
  // LookupMany and LookupUnique have equal fields. Variants compare the held alternative first, so
  // the two are unequal even for the same attribute and value.
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedQuery.LookupMany";
  std::string attribute;
  DurableDbValue value;
  bool operator==(const LookupMany&) const = default;
};
QUILL_RECORD(LookupMany, attribute, value)

struct LookupUnique {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedQuery.LookupUnique";
  std::string attribute;
  DurableDbValue value;
  bool operator==(const LookupUnique&) const = default;
};
QUILL_RECORD(LookupUnique, attribute, value)

struct RefsTo {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedQuery.RefsTo";
  util::UID uid;
  bool operator==(const RefsTo&) const = default;
};
QUILL_RECORD(RefsTo, uid)

}  // namespace shared_query

// Written through RebaseJson as {"type": "<serial name>", <fields>}.
using SharedQuery = std::variant<shared_query::Column, shared_query::Contains, shared_query::Entity, shared_query::GetMany,
                                 shared_query::GetOne, shared_query::LookupMany, shared_query::LookupUnique,
                                 shared_query::RefsTo>;

}  // namespace quill::kernel::rebase
