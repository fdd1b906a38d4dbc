#pragma once
// Value: what a datom holds. Entity ids of references are 32-bit integers; other values are numbers,
// booleans, texts, or objects of the program (entity objects, attribute objects) behind ValueObject.
// Values compare, hash and print as the database requires: a 32-bit and a 64-bit integer of the same
// number are different values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace tendrildb {

// A program object stored as a value. Equal objects must have equal hashes.
class ValueObject {
 public:
  virtual ~ValueObject() = default;
  virtual bool Equals(const ValueObject& other) const { return this == &other; }
  virtual int32_t Hash() const;
  virtual std::string Text() const;
};

class Value {
 public:
  using Object = std::shared_ptr<const ValueObject>;
  // A text too long to sit inside a string object is shared by the copies of its value: an index node
  // that a change copies, or a datom passed on, then copies no characters and makes no allocation.
  using SharedText = std::shared_ptr<const std::string>;
  using Storage = std::variant<int32_t, int64_t, bool, double, std::string, Object, SharedText>;

  Value(int32_t v) : v_(v) {}  // NOLINT: values are written as plain literals
  Value(int64_t v) : v_(v) {}  // NOLINT
  Value(bool v) : v_(v) {}     // NOLINT
  Value(double v) : v_(v) {}   // NOLINT
  Value(std::string v) : v_(Stored(std::move(v))) {}  // NOLINT
  Value(const char* v) : Value(std::string(v)) {}     // NOLINT
  Value(Object v);                                    // NOLINT; a null object is refused

  bool IsInt() const { return std::holds_alternative<int32_t>(v_); }
  // The 32-bit integer, or none for any other kind of value.
  std::optional<int32_t> AsInt() const;
  // The 32-bit integer; any other kind of value is a type error.
  int32_t Int() const;
  const Storage& storage() const { return v_; }

  // A text, short or shared, is read as a std::string.
  template <class T>
  const T* Get() const {
    if constexpr (std::is_same_v<T, std::string>) {
      if (const auto* shared = std::get_if<SharedText>(&v_)) return shared->get();
    }
    return std::get_if<T>(&v_);
  }

  bool operator==(const Value& other) const;
  // The hash used for value equality in hash maps and for pattern hashes.
  int32_t Hash() const;
  std::string Text() const;

 private:
  // Texts that fit a string object's own room stay there; equal texts are always stored alike.
  static Storage Stored(std::string text) {
    if (text.size() <= std::string().capacity()) return Storage(std::in_place_type<std::string>, std::move(text));
    return Storage(std::in_place_type<SharedText>, std::make_shared<const std::string>(std::move(text)));
  }

  Storage v_;
};

// Record hooks: fields of type Value hash and print by the rules above.
inline int32_t QuillHash(const Value& v) { return v.Hash(); }
void QuillText(std::string& out, const Value& v);

struct ValueHasher {
  size_t operator()(const Value& v) const { return static_cast<uint32_t>(v.Hash()); }
};

}  // namespace tendrildb
