/*
 * Implements equality, hashing and printing for stored values by looking at which alternative the
 * variant holds. Objects answer through their own virtual methods, while long texts held by
 * pointer are unwrapped first, so that their characters count and not their address. Equality and
 * hash must be changed together, since ValueHasher feeds hash maps.
 */
#include "kernel/tendrildb/value.h"

#include "kernel/base/errors.h"
#include "kernel/base/record.h"

#include <cstring>

namespace tendrildb {
namespace {

// A shared text's characters, any other stored value as it is.
template <class T>
const auto& Unshared(const T& v) {
  if constexpr (std::is_same_v<T, Value::SharedText>) {
    return *v;
  } else {
    return v;
  }
}

}  // namespace

int32_t ValueObject::Hash() const {
  // The upper half of the address is folded into the lower: 0x7f0000001000 gives 0x1000 ^ 0x7f00 =
  // 0x6f00. A class that overrides Equals must override this too, or equal objects could hash
  // apart.
  const auto bits = reinterpret_cast<uintptr_t>(this);
  return static_cast<int32_t>(static_cast<uint32_t>(bits ^ (bits >> 32)));
}

std::string ValueObject::Text() const { return "Object@" + std::to_string(reinterpret_cast<uintptr_t>(this)); }

Value::Value(Object v) : v_(std::move(v)) {
  // The check reads v_ because v has already been moved from and is null by now.
  if (!std::get<Object>(v_)) throw quill::util::IllegalArgumentException("value");
}

std::optional<int32_t> Value::AsInt() const {
  if (const auto* i = std::get_if<int32_t>(&v_)) return *i;
  return std::nullopt;
}

int32_t Value::Int() const {
  if (const auto* i = std::get_if<int32_t>(&v_)) return *i;
  throw quill::util::TypeErrorException("value " + Text() + " is not an entity id");
}

bool Value::operator==(const Value& other) const {
  // Comparing the index first makes the std::get calls below unable to throw. It does not split
  // equal texts, because Stored picks the alternative by length alone.
  if (v_.index() != other.v_.index()) return false;
  if (const auto* a = std::get_if<Object>(&v_)) {
    const auto& b = std::get<Object>(other.v_);
    return a->get() == b.get() || (*a)->Equals(*b);
  }
  if (const auto* d = std::get_if<double>(&v_)) {
    // Bitwise, as boxed doubles compare: NaN equals NaN, 0.0 differs from -0.0.
    return std::memcmp(d, &std::get<double>(other.v_), sizeof(double)) == 0;
  }
  if (const auto* a = std::get_if<SharedText>(&v_)) {
    const auto& b = std::get<SharedText>(other.v_);
    // Copies of one value share the string, so the pointer test spares them a comparison of
    // characters.
    return a->get() == b.get() || **a == *b;
  }
  // What remains is the integers, booleans and short texts, for which the variant's own comparison
  // is right.
  return v_ == other.v_;
}

int32_t Value::Hash() const {
  return std::visit(
      [](const auto& v) -> int32_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Object>) {
          return v->Hash();
        } else {
          // Without the unwrapping, two equal long texts in separate allocations would not be
          // hashed by their characters.
          return quill::records::ValueHash(Unshared(v));
        }
      },
      v_);
}

std::string Value::Text() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Object>) {
          return v->Text();
        } else {
          return quill::records::ValueText(Unshared(v));
        }
      },
      v_);
}

void QuillText(std::string& out, const Value& v) { out += v.Text(); }

}  // namespace tendrildb
