#pragma once
// Records: plain structs described once with QUILL_RECORD, which gives them
//  - a text form "Name(field=value, ...)" (RecordText, and operator<< for streams and fmt),
//  - a hash: h := hash(first field), then h := 31 * h + hash(next field), in wrapping 32-bit
//    arithmetic (RecordHash, and the RecordHasher functor for unordered containers).
// Equality is the struct's own `bool operator==(const T&) const = default;`.
// Other layers (the JSON codecs) read the same description through Boost.Describe.
//
//   struct Point { int x; int y; bool operator==(const Point&) const = default; };
//   QUILL_RECORD(Point, x, y)
//
// Field values hash and print by these rules: 32-bit integers as themselves, 64-bit integers as their
// two halves combined by exclusive or, booleans as 1231 / 1237, absent optionals as 0 / "null", texts by
// the UTF-16 string hash, sequences by the list hash (h := 1, then 31 * h + element), nested records
// recursively. A type can take part by providing `int32_t QuillHash(const T&)` and
// `void QuillText(std::string&, const T&)` found by argument-dependent lookup.

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kernel/base/utf8.h"

// The stream operator is a template held to the one type, so that a unit builds the text form of only
// the records it prints: an inline function would build that of every record the unit sees.
#define QUILL_RECORD(Type, ...)                                                      \
  BOOST_DESCRIBE_STRUCT(Type, (), (__VA_ARGS__))                                   \
  template <class QuillRecord>                                                     \
    requires std::is_same_v<QuillRecord, Type>                                     \
  std::ostream& operator<<(std::ostream& os, const QuillRecord& v) {               \
    return os << ::quill::records::RecordText(v);                                  \
  }
#define QUILL_RECORD_ENUM(Type, ...) BOOST_DESCRIBE_ENUM(Type, __VA_ARGS__)
// Optional, after QUILL_RECORD: the fields that have a default member initializer, for codecs that let
// such a field be left out when reading. The default values are those of a value-initialised record.
//   struct Page { int32_t size = 50; std::string cursor; ... };  QUILL_RECORD(Page, size, cursor)
//   QUILL_RECORD_DEFAULTS(Page, size)
#define QUILL_RECORD_DEFAULTS(Type, ...) \
  [[maybe_unused]] constexpr std::string_view QuillDefaultedFields(const Type*) { return #__VA_ARGS__; }

namespace quill::records {

template <class T>
concept Record = boost::describe::has_describe_members<T>::value && std::is_class_v<T>;

template <class T>
concept DescribedEnum = boost::describe::has_describe_enumerators<T>::value;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSequence : std::false_type {};
template <class T, class A>
struct IsSequence<std::vector<T, A>> : std::true_type {};
template <class T, class C, class A>
struct IsSequence<std::set<T, C, A>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// Hash of a text as a sequence of UTF-16 code units: h := 31 * h + unit.
inline int32_t TextHash(std::string_view utf8) {
  uint32_t h = 0;
  quill::util::ForEachUtf16Unit(utf8, [&h](uint32_t unit) { h = 31 * h + unit; });
  return static_cast<int32_t>(h);
}

template <class T>
int32_t RecordHash(const T& value);

template <class T>
void AppendText(std::string& out, const T& value);

namespace detail {

template <class T>
concept HasDefaultedFields = requires { { QuillDefaultedFields(static_cast<const T*>(nullptr)) } -> std::convertible_to<std::string_view>; };

template <class T>
concept HasQuillHash = requires(const T& v) {
  { QuillHash(v) } -> std::convertible_to<int32_t>;
};
template <class T>
concept HasQuillText = requires(std::string& out, const T& v) { QuillText(out, v); };

template <class T>
int32_t HashValue(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasQuillHash<U>) {
    return static_cast<int32_t>(QuillHash(v));
  } else if constexpr (std::is_same_v<U, bool>) {
    return v ? 1231 : 1237;
  } else if constexpr (std::is_enum_v<U>) {
    return static_cast<int32_t>(v);
  } else if constexpr (std::is_integral_v<U> && sizeof(U) <= 4) {
    return static_cast<int32_t>(v);
  } else if constexpr (std::is_integral_v<U>) {
    const auto bits = static_cast<uint64_t>(v);
    return static_cast<int32_t>(static_cast<uint32_t>(bits ^ (bits >> 32)));
  } else if constexpr (std::is_same_v<U, double>) {
    uint64_t bits;
    static_assert(sizeof bits == sizeof v);
    __builtin_memcpy(&bits, &v, sizeof bits);
    return static_cast<int32_t>(static_cast<uint32_t>(bits ^ (bits >> 32)));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return TextHash(std::string_view(v));
  } else if constexpr (IsOptional<U>::value) {
    return v ? HashValue(*v) : 0;
  } else if constexpr (IsSharedPtr<U>::value) {
    return v ? HashValue(*v) : 0;
  } else if constexpr (IsVariant<U>::value) {
    return std::visit([](const auto& held) { return HashValue(held); }, v);
  } else if constexpr (IsSequence<U>::value) {
    uint32_t h = 1;
    for (const auto& e : v) h = 31 * h + static_cast<uint32_t>(HashValue(e));
    return static_cast<int32_t>(h);
  } else if constexpr (IsMap<U>::value) {
    uint32_t h = 0;  // sum of key ^ value, as an unordered map hash
    for (const auto& [k, e] : v) h += static_cast<uint32_t>(HashValue(k) ^ HashValue(e));
    return static_cast<int32_t>(h);
  } else if constexpr (Record<U>) {
    return RecordHash(v);
  } else {
    static_assert(sizeof(U) == 0, "no record hash for this field type");
  }
}

// The shortest decimal text that reads back as `v`, with at least one digit after the point (1.0,
// 0.5), in exponent form with a capital E below 0.001 and from 10,000,000 up (5.0E-4, 1.2345E8): the
// form of the text forms and of the local API's JSON numbers.
inline void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buffer[64];
  const double magnitude = std::fabs(v);
  const bool middle = v == 0 || (magnitude >= 1e-3 && magnitude < 1e7);
  const auto format = middle ? std::chars_format::fixed : std::chars_format::scientific;
  const std::string_view digits(buffer, static_cast<size_t>(std::to_chars(buffer, buffer + sizeof buffer, v, format).ptr - buffer));
  if (middle) {
    out += digits;
    if (digits.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // "d[.ddd]e[+-]XX": the mantissa kept, the exponent without its plus sign and leading zeros.
  const size_t e = digits.find('e');
  const std::string_view mantissa = digits.substr(0, e);
  out += mantissa;
  if (mantissa.find('.') == std::string_view::npos) out += ".0";
  out += 'E';
  std::string_view exponent = digits.substr(e + 1);
  if (exponent.front() == '-') out += '-';
  exponent.remove_prefix(exponent.front() == '-' || exponent.front() == '+' ? 1 : 0);
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

template <class T>
void TextValue(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (HasQuillText<U>) {
    QuillText(out, v);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (DescribedEnum<U>) {
    const char* name = "?";
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<U>>([&](auto e) {
      if (e.value == v) name = e.name;
    });
    out += name;
  } else if constexpr (std::is_enum_v<U>) {
    out += std::to_string(static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U>) {
    out += std::to_string(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (IsOptional<U>::value || IsSharedPtr<U>::value) {
    if (v) {
      TextValue(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVariant<U>::value) {
    std::visit([&out](const auto& held) { TextValue(out, held); }, v);
  } else if constexpr (IsSequence<U>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      TextValue(out, e);
    }
    out += ']';
  } else if constexpr (IsMap<U>::value) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ", ";
      first = false;
      TextValue(out, k);
      out += '=';
      TextValue(out, e);
    }
    out += '}';
  } else if constexpr (Record<U>) {
    AppendText(out, v);
  } else {
    static_assert(sizeof(U) == 0, "no text form for this field type");
  }
}

template <class T>
std::string_view RecordName() {
  // The unqualified type name, from the compiler's function signature ("... [with T = ns::Name]").
  std::string_view pretty = __PRETTY_FUNCTION__;
  const auto start = pretty.find("T = ") + 4;
  const auto end = pretty.find_first_of(";]", start);
  std::string_view name = pretty.substr(start, end - start);
  if (const auto angle = name.find('<'); angle != std::string_view::npos) {
    const auto colon = name.substr(0, angle).rfind("::");
    return colon == std::string_view::npos ? name : name.substr(colon + 2);
  }
  const auto colon = name.rfind("::");
  return colon == std::string_view::npos ? name : name.substr(colon + 2);
}

}  // namespace detail

// Whether the field `name` of T was listed in QUILL_RECORD_DEFAULTS.
template <class T>
constexpr bool HasDefault(std::string_view name) {
  if constexpr (detail::HasDefaultedFields<T>) {
    std::string_view list = QuillDefaultedFields(static_cast<const T*>(nullptr));
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (item == name) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The record's hash over its fields in declaration order.
template <class T>
int32_t RecordHash(const T& value) {
  static_assert(Record<T>, "RecordHash needs a QUILL_RECORD type");
  uint32_t h = 0;
  bool first = true;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_any_access>>([&](auto m) {
    const auto field = static_cast<uint32_t>(detail::HashValue(value.*m.pointer));
    h = first ? field : 31 * h + field;
    first = false;
  });
  return static_cast<int32_t>(h);
}

// Appends "Name(field=value, ...)".
template <class T>
void AppendText(std::string& out, const T& value) {
  static_assert(Record<T>, "AppendText needs a QUILL_RECORD type");
  out += detail::RecordName<T>();
  out += '(';
  bool first = true;
  boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_any_access>>([&](auto m) {
    if (!first) out += ", ";
    first = false;
    out += m.name;
    out += '=';
    detail::TextValue(out, value.*m.pointer);
  });
  out += ')';
}

template <class T>
std::string RecordText(const T& value) {
  std::string out;
  AppendText(out, value);
  return out;
}

// The text form of any value that records can hold.
template <class T>
std::string ValueText(const T& value) {
  std::string out;
  detail::TextValue(out, value);
  return out;
}

template <class T>
int32_t ValueHash(const T& value) {
  return detail::HashValue(value);
}

struct RecordHasher {
  template <class T>
  size_t operator()(const T& value) const {
    return static_cast<uint32_t>(detail::HashValue(value));
  }
};

}  // namespace quill::records


template <class T>
  requires quill::records::Record<T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& value, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quill::records::RecordText(value), ctx);
  }
};
