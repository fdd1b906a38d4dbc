/*
 * Converts between match values and database values by testing which kind is held, and throws a
 * TypeErrorException with the value's text when none fits.
 */
#include "kernel/rete/values.h"

namespace quill::kernel::rete {

AnyValue AnyValueOf(const tendrildb::Value& value) {
  if (value.IsInt()) return AnyValue(value.Int());
  return AnyValue::of(value);
}

tendrildb::Value DbValueOf(const AnyValue& v) {
  if (v.isInt()) return tendrildb::Value(v.asInt());
  // Undoes the boxing of AnyValueOf. The branches below take values that were stored as plain C++
  // types, as ToAny stores them.
  if (v.holds<tendrildb::Value>()) return v.as<tendrildb::Value>();
  if (v.holds<int64_t>()) return tendrildb::Value(v.as<int64_t>());
  if (v.holds<bool>()) return tendrildb::Value(v.as<bool>());
  if (v.holds<double>()) return tendrildb::Value(v.as<double>());
  if (v.holds<std::string>()) return tendrildb::Value(v.as<std::string>());
  if (v.holds<std::shared_ptr<const tendrildb::Entity>>()) {
    return tendrildb::Value(tendrildb::Value::Object(v.as<std::shared_ptr<const tendrildb::Entity>>()));
  }
  if (v.holds<std::shared_ptr<const tendrildb::ValueObject>>()) {
    return tendrildb::Value(v.as<std::shared_ptr<const tendrildb::ValueObject>>());
  }
  throw util::TypeErrorException(v.Text() + " is not a database value");
}

int32_t IntOf(const AnyValue& v) {
  if (v.isInt()) return v.asInt();
  // Narrows without a range check: 4294967297, which is 2^32 + 1, becomes 1.
  if (v.holds<int64_t>()) return static_cast<int32_t>(v.as<int64_t>());
  if (v.holds<tendrildb::Value>()) {
    const tendrildb::Value& value = v.as<tendrildb::Value>();
    // A boxed database value may hold either integer width, so both are tried.
    if (const auto* i = value.Get<int32_t>()) return *i;
    if (const auto* l = value.Get<int64_t>()) return static_cast<int32_t>(*l);
  }
  throw util::TypeErrorException(v.Text() + " cannot be cast to a number");
}

}  // namespace quill::kernel::rete
