#pragma once
// Between match values and database values: datom values become match values (32-bit integers held
// inline), and match values that stand for database values (keys of attribute lookups) become
// database values again. ValueFromAny reads a match value as the type a typed query names.

#include "kernel/rete/matches/any_value.h"
#include "kernel/tendrildb/entity.h"
#include "kernel/tendrildb/value.h"

#include <memory>
#include <optional>
#include <type_traits>

namespace quill::kernel::rete {

// A 32-bit integer inline, anything else boxed as a database value.
AnyValue AnyValueOf(const tendrildb::Value& value);
// The database value a match value stands for; a value of no database kind is a TypeErrorException.
tendrildb::Value DbValueOf(const AnyValue& value);
// The 32-bit number of a match value (entity ids); anything else is a TypeErrorException.
int32_t IntOf(const AnyValue& value);

template <class T>
struct ValueFromAny {
  static T get(const AnyValue& v) { return v.as<T>(); }
};
template <>
struct ValueFromAny<AnyValue> {
  static AnyValue get(const AnyValue& v) { return v; }
};
template <>
struct ValueFromAny<tendrildb::Value> {
  static tendrildb::Value get(const AnyValue& v) { return DbValueOf(v); }
};
template <class X>
  requires std::is_base_of_v<tendrildb::ValueObject, X>
struct ValueFromAny<std::shared_ptr<const X>> {
  static std::shared_ptr<const X> get(const AnyValue& v) {
    if (v.holds<std::shared_ptr<const X>>()) return v.as<std::shared_ptr<const X>>();
    if (v.holds<std::shared_ptr<const tendrildb::Entity>>()) {
      if (auto typed = std::dynamic_pointer_cast<const X>(v.as<std::shared_ptr<const tendrildb::Entity>>())) return typed;
    }
    if (v.holds<std::shared_ptr<const tendrildb::ValueObject>>()) {
      if (auto typed = std::dynamic_pointer_cast<const X>(v.as<std::shared_ptr<const tendrildb::ValueObject>>())) return typed;
    }
    return v.as<std::shared_ptr<const X>>();
  }
};
template <class X>
struct ValueFromAny<std::optional<X>> {
  static std::optional<X> get(const AnyValue& v) {
    if (v.absent()) return std::nullopt;
    if (v.holds<std::optional<X>>()) return v.as<std::optional<X>>();
    return ValueFromAny<X>::get(v);
  }
};

// Match values of typed results: absent optionals become absent values.
template <class T>
AnyValue ToAny(T v) {
  if constexpr (records::IsOptional<std::remove_cvref_t<T>>::value) {
    if (!v) return AnyValue();
    return ToAny(std::move(*v));
  } else if constexpr (std::is_same_v<std::remove_cvref_t<T>, tendrildb::Value>) {
    return AnyValueOf(v);
  } else {
    return AnyValue::of(std::move(v));
  }
}

}  // namespace quill::kernel::rete
