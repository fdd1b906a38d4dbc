#pragma once
// The JSON value tree of the IDE bridge. Objects keep each key once, in ascending byte order of the
// keys, so every object the bridge writes comes out sorted.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brume::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(int64_t i) : v_(i) {}
  Value(uint64_t u) : v_(u) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }
  bool is_number() const {
    return std::holds_alternative<int64_t>(v_) || std::holds_alternative<uint64_t>(v_) ||
           std::holds_alternative<double>(v_);
  }
  bool is_signed() const { return std::holds_alternative<int64_t>(v_); }
  bool is_unsigned() const { return std::holds_alternative<uint64_t>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_signed() const { return std::get<int64_t>(v_); }
  uint64_t as_unsigned() const { return std::get<uint64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The member `key` of an object, or null when absent or not an object.
  const Value* find(std::string_view key) const;

  const Storage& storage() const { return v_; }
  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  Storage v_;
};

inline Value object(std::initializer_list<std::pair<const std::string, Value>> members) {
  return Value(Object(members));
}

// An array of the texts, in their order.
inline Value text_array(const std::vector<std::string>& texts) {
  Array array;
  array.reserve(texts.size());
  for (const auto& text : texts) array.emplace_back(text);
  return Value(std::move(array));
}

// Compact JSON text: no white space, members in byte order of their keys.
std::string write(const Value& value);
void write_to(std::string& out, const Value& value);
void write_string_to(std::string& out, std::string_view text);
std::string quoted(std::string_view text);
// A float as the bridge writes it: shortest round-trip digits, "1.0" rather than "1", "1e300".
std::string format_double(double d);

// How a reading fault names the value it met: "null", "boolean `true`", "integer `7`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string found_description(const Value& value);

}  // namespace brume::json
