#pragma once
// AnyValue: the value of a query match, of any type or absent. Values compare, hash and print by the
// rules of their own type; a value never equals one of another type. 32-bit integers (entity ids, the
// most common value) are held inline, other values in one shared immutable box.
//
// Per type: objects behind a shared pointer that offer Equals/Hash/Text (entity objects) use those;
// types with `Hash()` and `Text()` members use them; everything else the record rules
// (kernel/base/record.h, with QuillHash/QuillText hooks), and the type's own ==.

#include "kernel/base/errors.h"
#include "kernel/base/record.h"
#include "kernel/persistent/hashing.h"

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace quill::kernel::rete {

// The value of queries that carry no value (existence, and).
struct Unit {
  bool operator==(const Unit&) const { return true; }
};

namespace detail {

template <class T>
concept ObjectWithEquals = requires(const T& a) {
  { a.Equals(a) } -> std::convertible_to<bool>;
  { a.Hash() } -> std::convertible_to<int32_t>;
  { a.Text() } -> std::convertible_to<std::string>;
};
template <class T>
concept ValueWithHashText = requires(const T& a) {
  { a.Hash() } -> std::convertible_to<int32_t>;
  { a.Text() } -> std::convertible_to<std::string>;
  { a == a } -> std::convertible_to<bool>;
};

template <class T>
struct SharedObject : std::false_type {};
template <class X>
struct SharedObject<std::shared_ptr<X>> : std::bool_constant<ObjectWithEquals<std::remove_const_t<X>>> {};

template <class T>
bool Equal(const T& a, const T& b) {
  if constexpr (SharedObject<T>::value) {
    return a == b || (a && b && a->Equals(*b));
  } else {
    return a == b;
  }
}

template <class T>
int32_t HashOf(const T& v) {
  if constexpr (std::is_same_v<T, Unit>) {
    return 0;
  } else if constexpr (SharedObject<T>::value) {
    return v ? v->Hash() : 0;
  } else if constexpr (ValueWithHashText<T>) {
    return v.Hash();
  } else {
    return util::hashing::HashOf(v);
  }
}

template <class T>
std::string TextOf(const T& v) {
  if constexpr (std::is_same_v<T, Unit>) {
    return "Unit";
  } else if constexpr (SharedObject<T>::value) {
    return v ? v->Text() : "null";
  } else if constexpr (ValueWithHashText<T>) {
    return v.Text();
  } else {
    std::string out;
    util::hashing::AppendText(out, v);
    return out;
  }
}

}  // namespace detail

class AnyValue {
 public:
  // Absent.
  AnyValue() = default;
  AnyValue(int32_t v) : kind_(Kind::kInt), int_(v) {}  // NOLINT: entity ids are written as plain numbers

  template <class T>
  static AnyValue of(T v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, AnyValue>) {
      return v;
    } else if constexpr (std::is_same_v<U, int32_t>) {
      return AnyValue(v);
    } else {
      if constexpr (records::IsSharedPtr<U>::value) {
        if (!v) return AnyValue();
      }
      AnyValue out;
      out.kind_ = Kind::kBoxed;
      out.box_ = std::make_shared<const Box<U>>(std::move(v));
      return out;
    }
  }

  bool absent() const { return kind_ == Kind::kAbsent; }
  bool isInt() const { return kind_ == Kind::kInt; }
  template <class T>
  bool holds() const {
    if constexpr (std::is_same_v<T, int32_t>) {
      return isInt();
    } else {
      return kind_ == Kind::kBoxed && box_->type() == typeid(T);
    }
  }
  // The value as a T; a value of another type (or an absent one) is a type error.
  template <class T>
  const T& as() const {
    if constexpr (std::is_same_v<T, int32_t>) {
      if (isInt()) return int_;
    } else {
      if (holds<T>()) return static_cast<const Box<T>&>(*box_).value;
    }
    throw util::TypeErrorException(Text() + " cannot be cast to " + typeid(T).name());
  }
  int32_t asInt() const { return as<int32_t>(); }

  bool operator==(const AnyValue& other) const {
    if (kind_ != other.kind_) return false;
    switch (kind_) {
      case Kind::kAbsent: return true;
      case Kind::kInt: return int_ == other.int_;
      case Kind::kBoxed: return box_ == other.box_ || box_->Equals(*other.box_);
    }
    return false;
  }
  // 0 when absent; an integer hashes as itself.
  int32_t Hash() const {
    switch (kind_) {
      case Kind::kAbsent: return 0;
      case Kind::kInt: return int_;
      case Kind::kBoxed: return box_->Hash();
    }
    return 0;
  }
  // "null" when absent.
  std::string Text() const {
    switch (kind_) {
      case Kind::kAbsent: return "null";
      case Kind::kInt: return std::to_string(int_);
      case Kind::kBoxed: return box_->Text();
    }
    return "null";
  }

 private:
  enum class Kind : uint8_t { kAbsent, kInt, kBoxed };
  class BoxBase {
   public:
    virtual ~BoxBase() = default;
    virtual const std::type_info& type() const = 0;
    virtual bool Equals(const BoxBase& other) const = 0;
    virtual int32_t Hash() const = 0;
    virtual std::string Text() const = 0;
  };
  template <class T>
  class Box final : public BoxBase {
   public:
    explicit Box(T v) : value(std::move(v)) {}
    const std::type_info& type() const override { return typeid(T); }
    bool Equals(const BoxBase& other) const override {
      return other.type() == typeid(T) && detail::Equal(value, static_cast<const Box&>(other).value);
    }
    int32_t Hash() const override { return detail::HashOf(value); }
    std::string Text() const override { return detail::TextOf(value); }
    T value;
  };

  Kind kind_ = Kind::kAbsent;
  int32_t int_ = 0;
  std::shared_ptr<const BoxBase> box_;
};

inline int32_t QuillHash(const AnyValue& v) { return v.Hash(); }
inline void QuillText(std::string& out, const AnyValue& v) { out += v.Text(); }

struct AnyValueHash {
  size_t operator()(const AnyValue& v) const { return static_cast<uint32_t>(v.Hash()); }
};

}  // namespace quill::kernel::rete
