#pragma once
// The shared records of the local instructions: entities by UID, attributes by ident with their
// schema bits, entity types by ident, values in durable form, and the local instruction's seed.
// They carry no type tag: the name beside them in their SharedInstruction says which record it is.

#include "kernel/base/record.h"
#include "kernel/durable/durable_value.h"
#include "kernel/rebase/shared_query.h"
#include "kernel/util/uid.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quill::kernel::rebase {

struct SharedAdd {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedAdd";
  util::UID entityId;
  std::string attribute;
  int32_t schema;
  DurableDbValue value;
  int64_t seed;
  bool operator==(const SharedAdd&) const = default;
};
QUILL_RECORD(SharedAdd, entityId, attribute, schema, value, seed)

struct SharedRemove {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedRemove";
  util::UID entityId;
  std::string attribute;
  DurableDbValue value;
  int64_t seed;
  bool operator==(const SharedRemove&) const = default;
};
QUILL_RECORD(SharedRemove, entityId, attribute, value, seed)

struct SharedRetractAttribute {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedRetractAttribute";
  util::UID entityId;
  std::string attribute;
  int64_t seed;
  bool operator==(const SharedRetractAttribute&) const = default;
};
QUILL_RECORD(SharedRetractAttribute, entityId, attribute, seed)

struct SharedRetractEntity {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedRetractEntity";
  util::UID entityId;
  int64_t seed;
  bool operator==(const SharedRetractEntity&) const = default;
};
QUILL_RECORD(SharedRetractEntity, entityId, seed)

// One initial value of a new entity.
struct AttrValue {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedCreateEntity.AttrValue";
  std::string attr;
  int32_t schema;
  DurableDbValue value;
  bool operator==(const AttrValue&) const = default;
};
QUILL_RECORD(AttrValue, attr, schema, value)

// A new entity: its UID, its type and its other initial values (the uid pair is not among them).
struct SharedCreateEntity {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedCreateEntity";
  using AttrValue = rebase::AttrValue;
  util::UID entityId;
  std::string entityTypeIdent;
  std::vector<AttrValue> attributes;
  int64_t seed;
  bool operator==(const SharedCreateEntity&) const = default;
};
QUILL_RECORD(SharedCreateEntity, entityId, entityTypeIdent, attributes, seed)

// A check of the shared database state: a query and the seed of the instruction.
struct SharedValidate {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.SharedValidate";
  SharedQuery q;
  int64_t seed;
  bool operator==(const SharedValidate&) const = default;
};
QUILL_RECORD(SharedValidate, q, seed)

}  // namespace quill::kernel::rebase
