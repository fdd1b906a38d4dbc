#pragma once
// The JSON form of the local API's records, read from their QUILL_RECORD description.
//
//   struct Page { int32_t size = 50; std::optional<std::string> cursor; bool operator==(const Page&) const = default; };
//   QUILL_RECORD(Page, size, cursor)
//   QUILL_RECORD_DEFAULTS(Page, size)        // optional: fields that may be left out when reading
//   QUILL_JSON_ALTERNATIVE_NAMES(Page, "cursor=after,from")   // optional: other keys accepted when reading
//
//   std::string text = JsonFuncs::apiJson().encode(page);      // {"size":50,"cursor":null}
//   Page back = JsonFuncs::apiJson().decode<Page>(text);
//
// Tagged families are variants of records that carry their tag as `static constexpr std::string_view kTag`.
// A family takes one of three forms, chosen by its cases and its traits:
//  - tag last, with a catch-all (`Unknown` or `UnknownData`) that keeps any object whose tag is absent,
//    null or unknown and is never written by the family ("Cannot serialize Unknown"):
//      using Status = std::variant<Started, Stopped, Unknown>;   // {"id":"a","type":"started"}
//  - a REST family: tag last, with a field-less catch-all declared by QUILL_SEALED_UNKNOWN; a missing,
//    null, non-primitive or unknown tag reads as it, writing it fails " should not be sent over API", and
//    the failures name the family;
//  - tag first (kTagFirst<Family>): the tag is written before the fields and found anywhere when reading;
//    there is no catch-all, so an absent or unknown tag fails.
// kTagMember<Family> names another tag member than "type". A case's serial name is its tag.
// An enum with the enumerator `unknown_default_open_api` reads undeclared values as it.
// Other types take part by specialising JsonCodec<T>.

#include "applib/json/json_fields.h"
#include "kernel/base/errors.h"
#include "kernel/base/record.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

// After QUILL_RECORD: keys that reading also accepts for a field, as "field=alt1,alt2;other=alt".
#define QUILL_JSON_ALTERNATIVE_NAMES(Type, names) \
  [[maybe_unused]] constexpr std::string_view QuillJsonAlternativeNames(const Type*) { return names; }

// After QUILL_RECORD: the record's serial name, which its decoding failures give (else its short name).
#define QUILL_JSON_SERIAL_NAME(Type, name) \
  [[maybe_unused]] constexpr std::string_view QuillJsonSerialName(const Type*) { return name; }

namespace app::daemon::endpoints::runtime::shared {

using JsonTree = app::libraries::ex::serialization::json::Json;

// The JSON layer's failures; both are the library's SerializationException, so one handler catches either.
using app::libraries::ex::serialization::json::SerializationException;
QUILL_DECLARE_ERROR(JsonDecodingException, SerializationException);
QUILL_DECLARE_ERROR(JsonEncodingException, SerializationException);

// A decoding failure inside a nested value: `reason`, then " at path: $" and the path to the value
// (".field", "[index]"), which the enclosing values lengthen as the failure passes through them.
class JsonPathDecodingException : public JsonDecodingException {
 public:
  JsonPathDecodingException(std::string reason, std::string path)
      : JsonDecodingException(reason + " at path: $" + path), reason_(std::move(reason)), path_(std::move(path)) {}
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return path_; }

 private:
  std::string reason_;
  std::string path_;
};

struct JsonConfiguration {
  bool encodeDefaults = false;
  bool explicitNulls = true;
  bool ignoreUnknownKeys = false;
  std::string classDiscriminator = "type";
};

class Json;

template <class T, class Enable = void>
struct JsonCodec;  // static JsonTree encode(const Json&, const T&); static T decode(const Json&, const JsonTree&)

namespace detail {

// Whether T's codec writes its compact text itself, with no tree in between (`kPlainText` and
// `writePlain`, which gives false for a value it leaves to the tree). Records, optionals and vectors
// count for up to `Depth` levels of nesting: a record that holds itself ends there, written through
// the tree.
template <class T, int Depth = 8>
constexpr bool PlainTextAt() {
  if constexpr (Depth <= 0) {
    return false;
  } else if constexpr (requires { JsonCodec<T>::template kPlainText<Depth>; }) {
    return JsonCodec<T>::template kPlainText<Depth>;
  } else {
    return false;
  }
}

// A text written as it is between quotes: printable ASCII without a quote or a backslash. Any other
// goes through the tree, for the JSON library's escapes and its UTF-8 failures.
inline bool AppendPlainString(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  }
  out += '"';
  out += text;
  out += '"';
  return true;
}

template <class T>
void AppendInteger(std::string& out, T v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

}  // namespace detail

// The received object of a tagged family whose tag the family does not know, "type" member included.
struct Unknown {
  JsonTree json;
  bool operator==(const Unknown&) const = default;
};
void QuillText(std::string& out, const Unknown& value);
int32_t QuillHash(const Unknown& value);

// The message type of a direction that carries no messages.
struct Nothing {
  bool operator==(const Nothing&) const = default;
};
inline void QuillText(std::string& out, const Nothing&) { out += "Nothing"; }
inline int32_t QuillHash(const Nothing&) { return 0; }

// The received object of a tagged message family whose tag the family does not know, "type" member
// included. Equal to another when both hold the same members with equal values, in any order. Its own
// codec writes the object back unchanged; its family's codec refuses it.
struct UnknownData {
  JsonTree data;
  bool operator==(const UnknownData& other) const;
};
void QuillText(std::string& out, const UnknownData& value);
int32_t QuillHash(const UnknownData& value);

// A text that is a secret: its JSON form is the text itself, its text form a mask.
struct SecretText {
  std::string value;
  bool operator==(const SecretText&) const = default;
};
inline void QuillText(std::string& out, const SecretText&) { out += "****"; }
inline int32_t QuillHash(const SecretText& secret) { return quill::records::TextHash(secret.value); }

inline constexpr std::string_view kSealedUnknownTag = "unknown_api_sealed_value";

// The catch-all case of the REST family named `family`: one field-less value, read for any tag that the
// family does not know and never written. Its text form is the family's name and ".Unknown".
#define QUILL_SEALED_UNKNOWN(Name, family)                                                                \
  struct Name {                                                                                           \
    static constexpr std::string_view kTag = ::app::daemon::endpoints::runtime::shared::kSealedUnknownTag; \
    static constexpr std::string_view kFamily = family;                                                   \
    bool operator==(const Name&) const = default;                                                         \
  };                                                                                                      \
  BOOST_DESCRIBE_STRUCT(Name, (), ())                                                                     \
  [[maybe_unused]] inline void QuillText(std::string& out, const Name&) { out += family ".Unknown"; }      \
  [[maybe_unused]] inline int32_t QuillHash(const Name&) { return ::quill::records::TextHash(family ".Unknown"); }

class Json {
 public:
  explicit Json(JsonConfiguration settings) : settings_(std::move(settings)) {}
  const JsonConfiguration& settings() const { return settings_; }

  template <class T>
  JsonTree toTree(const T& value) const {
    return JsonCodec<std::remove_cvref_t<T>>::encode(*this, value);
  }
  template <class T>
  T fromTree(const JsonTree& tree) const {
    return JsonCodec<T>::decode(*this, tree);
  }

  // Compact JSON text; invalid UTF-8 in a text fails to encode. A value of plain parts is written
  // directly, as the tree would be written; one the direct writer leaves goes through the tree, whose
  // failures it then gives.
  template <class T>
  std::string encode(const T& value) const {
    using U = std::remove_cvref_t<T>;
    if constexpr (detail::PlainTextAt<U>()) {
      std::string text;
      text.reserve(kTextRoom);
      if (JsonCodec<U>::writePlain(*this, value, text)) return text;
    }
    return dump(toTree(value));
  }
  // Strict JSON: no comments, no trailing commas, quoted keys. Failures of the value name its path.
  template <class T>
  T decode(std::string_view text) const {
    const JsonTree tree = parse(text);
    try {
      return fromTree<T>(tree);
    } catch (const JsonPathDecodingException& e) {
      throw JsonDecodingException(e.what());
    } catch (const JsonDecodingException& e) {
      throw JsonDecodingException(std::string(e.what()) + " at path: $");
    }
  }

  static JsonTree parse(std::string_view text);
  static std::string dump(const JsonTree& tree);

 private:
  static constexpr std::size_t kTextRoom = 256;
  JsonConfiguration settings_;
};

struct JsonFuncs {
  // The one configuration of the local API: defaults written, absent optionals written as null,
  // unrecognised keys skipped.
  static const Json& apiJson() {
    static const Json json(JsonConfiguration{.encodeDefaults = true, .explicitNulls = true, .ignoreUnknownKeys = true});
    return json;
  }
};

namespace detail {

[[noreturn]] void Mismatch(std::string_view expected, const JsonTree& tree);

template <class T>
std::string_view TypeName() {
  return quill::records::detail::RecordName<T>();
}

template <class T>
concept HasSerialName = requires {
  { QuillJsonSerialName(static_cast<const T*>(nullptr)) } -> std::convertible_to<std::string_view>;
};

template <class T>
concept Tagged = requires {
  { T::kTag } -> std::convertible_to<std::string_view>;
};

// The declared serial name, else a tagged case's tag, else the type's short name.
template <class T>
std::string_view SerialName() {
  if constexpr (HasSerialName<T>) {
    return QuillJsonSerialName(static_cast<const T*>(nullptr));
  } else if constexpr (Tagged<T>) {
    return T::kTag;
  } else {
    return TypeName<T>();
  }
}

// Runs `read` for the nested value at `step` (".name" or "[i]"), lengthening the path of its failure.
template <class F>
auto AtPath(const std::string& step, F read) -> decltype(read()) {
  try {
    return read();
  } catch (const JsonPathDecodingException& e) {
    throw JsonPathDecodingException(e.reason(), step + e.path());
  } catch (const JsonDecodingException& e) {
    throw JsonPathDecodingException(e.what(), step);
  }
}

// "Field 'a' is required ..." or "Fields [a, b] are required ...".
[[noreturn]] void MissingFields(const std::vector<std::string>& names, std::string_view serialName);

template <class T>
struct IsStdVariant : std::false_type {};
template <class... Ts>
struct IsStdVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
struct IsJsonTree : std::false_type {};
template <>
struct IsJsonTree<JsonTree> : std::true_type {};
template <>
struct IsJsonTree<nlohmann::json> : std::true_type {};

template <class T>
concept OpenEnum = quill::records::DescribedEnum<T> && requires { T::unknown_default_open_api; };

template <class T>
concept HasAlternativeNames = requires {
  { QuillJsonAlternativeNames(static_cast<const T*>(nullptr)) } -> std::convertible_to<std::string_view>;
};

// The member of `object` under one of the alternative names of T's field `field`, if any.
template <class T>
JsonTree::const_iterator FindAlternative(const JsonTree& object, std::string_view field) {
  if constexpr (HasAlternativeNames<T>) {
    std::string_view list = QuillJsonAlternativeNames(static_cast<const T*>(nullptr));
    while (!list.empty()) {
      const auto semicolon = list.find(';');
      std::string_view entry = list.substr(0, semicolon);
      const auto eq = entry.find('=');
      if (eq != std::string_view::npos && entry.substr(0, eq) == field) {
        std::string_view names = entry.substr(eq + 1);
        while (!names.empty()) {
          const auto comma = names.find(',');
          const auto it = object.find(std::string(names.substr(0, comma)));
          if (it != object.end()) return it;
          if (comma == std::string_view::npos) break;
          names.remove_prefix(comma + 1);
        }
      }
      if (semicolon == std::string_view::npos) break;
      list.remove_prefix(semicolon + 1);
    }
  }
  return object.end();
}

template <class T>
bool IsAlternativeName(std::string_view key) {
  if constexpr (HasAlternativeNames<T>) {
    std::string_view list = QuillJsonAlternativeNames(static_cast<const T*>(nullptr));
    while (!list.empty()) {
      const auto semicolon = list.find(';');
      std::string_view entry = list.substr(0, semicolon);
      if (const auto eq = entry.find('='); eq != std::string_view::npos) {
        std::string_view names = entry.substr(eq + 1);
        while (!names.empty()) {
          const auto comma = names.find(',');
          if (names.substr(0, comma) == key) return true;
          if (comma == std::string_view::npos) break;
          names.remove_prefix(comma + 1);
        }
      }
      if (semicolon == std::string_view::npos) break;
      list.remove_prefix(semicolon + 1);
    }
  }
  return false;
}

template <class K>
std::string MapKey(const Json& json, const K& key) {
  const JsonTree tree = json.toTree(key);
  if (tree.is_string()) return tree.get<std::string>();
  if (tree.is_number()) return tree.dump();
  throw JsonEncodingException("Map key must be a string or a number, but was " + tree.dump());
}

template <class K>
K ParseMapKey(const Json& json, const std::string& key) {
  if constexpr (std::is_same_v<K, std::string>) {
    return key;
  } else if constexpr (std::is_arithmetic_v<K>) {
    JsonTree tree;
    try {
      tree = JsonTree::parse(key);
    } catch (const nlohmann::json::exception&) {
      throw JsonDecodingException("Map key '" + key + "' is not a number");
    }
    return json.fromTree<K>(tree);
  } else {
    return json.fromTree<K>(JsonTree(key));
  }
}

}  // namespace detail

template <>
struct JsonCodec<bool> {
  template <int>
  static constexpr bool kPlainText = true;
  static bool writePlain(const Json&, bool v, std::string& out) {
    out += v ? "true" : "false";
    return true;
  }
  static JsonTree encode(const Json&, bool v) { return v; }
  static bool decode(const Json&, const JsonTree& t);
};

template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  template <int>
  static constexpr bool kPlainText = true;
  static bool writePlain(const Json&, T v, std::string& out) {
    detail::AppendInteger(out, static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(v));
    return true;
  }
  static JsonTree encode(const Json&, T v) { return v; }
  static T decode(const Json&, const JsonTree& t) {
    if (t.is_number_unsigned()) {
      const auto v = t.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) detail::Mismatch("a number in range", t);
      return static_cast<T>(v);
    }
    if (t.is_number_integer()) {
      const auto v = t.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) detail::Mismatch("a number in range", t);
        if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          detail::Mismatch("a number in range", t);
        }
      } else {
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          detail::Mismatch("a number in range", t);
        }
      }
      return static_cast<T>(v);
    }
    detail::Mismatch("an integer", t);
  }
};

template <class T>
struct JsonCodec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static JsonTree encode(const Json&, T v) {
    if (!std::isfinite(v)) {
      throw JsonEncodingException("Unexpected special floating-point value " + std::string(std::isnan(v) ? "NaN" : "Infinity") +
                                  ", not allowed in strict JSON");
    }
    return static_cast<double>(v);
  }
  static T decode(const Json&, const JsonTree& t) {
    if (!t.is_number()) detail::Mismatch("a number", t);
    const auto v = t.get<double>();
    if (!std::isfinite(v)) detail::Mismatch("a finite number", t);
    return static_cast<T>(v);
  }
};

template <>
struct JsonCodec<std::string> {
  template <int>
  static constexpr bool kPlainText = true;
  static bool writePlain(const Json&, const std::string& v, std::string& out) { return detail::AppendPlainString(out, v); }
  static JsonTree encode(const Json&, const std::string& v) { return v; }
  static std::string decode(const Json&, const JsonTree& t);
};

template <class T>
struct JsonCodec<T, std::enable_if_t<detail::IsJsonTree<T>::value>> {
  static JsonTree encode(const Json&, const T& v) { return JsonTree(v); }
  static T decode(const Json&, const JsonTree& t) { return T(t); }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  template <int Depth>
  static constexpr bool kPlainText = detail::PlainTextAt<T, Depth - 1>();
  static bool writePlain(const Json& json, const std::optional<T>& v, std::string& out) {
    if (!v) {
      out += "null";
      return true;
    }
    return JsonCodec<T>::writePlain(json, *v, out);
  }
  static JsonTree encode(const Json& json, const std::optional<T>& v) { return v ? json.toTree(*v) : JsonTree(nullptr); }
  static std::optional<T> decode(const Json& json, const JsonTree& t) {
    if (t.is_null()) return std::nullopt;
    return json.fromTree<T>(t);
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  template <int Depth>
  static constexpr bool kPlainText = detail::PlainTextAt<T, Depth - 1>();
  static bool writePlain(const Json& json, const std::vector<T>& v, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      if (!JsonCodec<T>::writePlain(json, v[i], out)) return false;
    }
    out += ']';
    return true;
  }
  static JsonTree encode(const Json& json, const std::vector<T>& v) {
    JsonTree out = JsonTree::array();
    for (const auto& e : v) out.push_back(json.toTree(e));
    return out;
  }
  static std::vector<T> decode(const Json& json, const JsonTree& t) {
    if (!t.is_array()) detail::Mismatch("an array", t);
    std::vector<T> out;
    out.reserve(t.size());
    for (const auto& e : t) {
      out.push_back(detail::AtPath("[" + std::to_string(out.size()) + "]", [&] { return json.fromTree<T>(e); }));
    }
    return out;
  }
};

template <class T>
struct JsonCodec<std::set<T>> {
  static JsonTree encode(const Json& json, const std::set<T>& v) {
    JsonTree out = JsonTree::array();
    for (const auto& e : v) out.push_back(json.toTree(e));
    return out;
  }
  static std::set<T> decode(const Json& json, const JsonTree& t) {
    if (!t.is_array()) detail::Mismatch("an array", t);
    std::set<T> out;
    for (const auto& e : t) out.insert(json.fromTree<T>(e));
    return out;
  }
};

template <class K, class V>
struct JsonCodec<std::map<K, V>> {
  static JsonTree encode(const Json& json, const std::map<K, V>& v) {
    JsonTree out = JsonTree::object();
    for (const auto& [k, e] : v) out[detail::MapKey(json, k)] = json.toTree(e);
    return out;
  }
  static std::map<K, V> decode(const Json& json, const JsonTree& t) {
    if (!t.is_object()) detail::Mismatch("an object", t);
    std::map<K, V> out;
    for (const auto& [k, e] : t.items()) out.emplace(detail::ParseMapKey<K>(json, k), json.fromTree<V>(e));
    return out;
  }
};

// Enums by their declared names, matched exactly.
template <class E>
struct JsonCodec<E, std::enable_if_t<quill::records::DescribedEnum<E>>> {
  template <int>
  static constexpr bool kPlainText = true;
  // An undeclared value is left to the tree, which fails.
  static bool writePlain(const Json&, E v, std::string& out) {
    const char* name = nullptr;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto e) {
      if (e.value == v) name = e.name;
    });
    return name && detail::AppendPlainString(out, name);
  }
  static JsonTree encode(const Json&, E v) {
    const char* name = nullptr;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto e) {
      if (e.value == v) name = e.name;
    });
    if (!name) throw JsonEncodingException("Value " + std::to_string(static_cast<int64_t>(v)) + " is not declared by " + std::string(detail::TypeName<E>()));
    return std::string(name);
  }
  static E decode(const Json&, const JsonTree& t) {
    if (!t.is_string()) detail::Mismatch("a string value of " + std::string(detail::TypeName<E>()), t);
    const auto& text = t.get_ref<const std::string&>();
    std::optional<E> found;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto e) {
      if (!found && text == e.name) found = e.value;
    });
    if (found) return *found;
    if constexpr (detail::OpenEnum<E>) {
      return E::unknown_default_open_api;
    } else {
      throw JsonDecodingException(std::string(detail::TypeName<E>()) + " does not contain element with name '" + text + "'");
    }
  }
};

template <>
struct JsonCodec<Unknown> {
  static JsonTree encode(const Json&, const Unknown&);
  static Unknown decode(const Json&, const JsonTree& t);
};

// The codec of a catch-all alone: the kept object, unchanged.
template <>
struct JsonCodec<UnknownData> {
  static JsonTree encode(const Json&, const UnknownData& v);
  static UnknownData decode(const Json&, const JsonTree& t);
};

template <>
struct JsonCodec<SecretText> {
  template <int>
  static constexpr bool kPlainText = true;
  static bool writePlain(const Json&, const SecretText& v, std::string& out) { return detail::AppendPlainString(out, v.value); }
  static JsonTree encode(const Json&, const SecretText& v) { return v.value; }
  static SecretText decode(const Json& json, const JsonTree& t);
};

template <>
struct JsonCodec<Nothing> {
  static JsonTree encode(const Json&, const Nothing&);
  [[noreturn]] static Nothing decode(const Json&, const JsonTree& t);
};

// Records: members in declared order, under the configuration's settings.
template <class T>
struct JsonCodec<T, std::enable_if_t<quill::records::Record<T> && !detail::IsJsonTree<T>::value>> {
  using Members = boost::describe::describe_members<T, boost::describe::mod_any_access>;

  static const T& defaults() {
    static const T value{};
    return value;
  }

  // Whether the member is written: a default one only when defaults are, an absent optional only as
  // an explicit null.
  template <class M, class F>
  static bool kept(const Json& json, M m, const F& field) {
    if (!json.settings().encodeDefaults && quill::records::HasDefault<T>(m.name) && field == defaults().*m.pointer) return false;
    if constexpr (quill::records::IsOptional<F>::value) {
      if (!field && !json.settings().explicitNulls) return false;
    }
    return true;
  }

  template <int Depth>
  struct PlainMember {
    template <class D>
    using fn = std::bool_constant<detail::PlainTextAt<std::remove_cvref_t<decltype(std::declval<const T&>().*D::pointer)>, Depth - 1>()>;
  };

  template <int Depth>
  static constexpr bool kPlainText = boost::mp11::mp_apply<boost::mp11::mp_all, boost::mp11::mp_transform_q<PlainMember<Depth>, Members>>::value;

  // The members `encode` keeps, each as `"name":value`.
  static bool writePlain(const Json& json, const T& v, std::string& out) {
    out += '{';
    bool first = true;
    bool written = true;
    boost::mp11::mp_for_each<Members>([&](auto m) {
      const auto& field = v.*m.pointer;
      using F = std::remove_cvref_t<decltype(field)>;
      if (!written || !kept(json, m, field)) return;
      if (!first) out += ',';
      first = false;
      written = detail::AppendPlainString(out, m.name);
      out += ':';
      written = written && JsonCodec<F>::writePlain(json, field, out);
    });
    out += '}';
    return written;
  }

  static JsonTree encode(const Json& json, const T& v) {
    JsonTree out = JsonTree::object();
    auto& members = out.template get_ref<JsonTree::object_t&>();
    // Room for a tagged family's tag too. Member names are distinct: each is appended without a search.
    members.reserve(boost::mp11::mp_size<Members>::value + 1);
    boost::mp11::mp_for_each<Members>([&](auto m) {
      const auto& field = v.*m.pointer;
      if (kept(json, m, field)) members.emplace_back(m.name, json.toTree(field));
    });
    return out;
  }

  static T decode(const Json& json, const JsonTree& t) {
    if (!t.is_object()) detail::Mismatch("an object for " + std::string(detail::TypeName<T>()), t);
    T out{};
    std::vector<std::string> missing;
    boost::mp11::mp_for_each<Members>([&](auto m) {
      auto& field = out.*m.pointer;
      using F = std::remove_cvref_t<decltype(field)>;
      auto it = t.find(m.name);
      if (it == t.end()) it = detail::FindAlternative<T>(t, m.name);
      if (it == t.end()) {
        if (quill::records::HasDefault<T>(m.name)) return;  // keeps the value-initialised default
        if constexpr (quill::records::IsOptional<F>::value) {
          if (!json.settings().explicitNulls) return;
        }
        missing.emplace_back(m.name);
        return;
      }
      field = detail::AtPath("." + std::string(m.name), [&] { return json.fromTree<F>(*it); });
    });
    if (!missing.empty()) detail::MissingFields(missing, detail::SerialName<T>());
    if (!json.settings().ignoreUnknownKeys) {
      for (const auto& [key, value] : t.items()) {
        bool known = (key == json.settings().classDiscriminator && detail::Tagged<T>) || detail::IsAlternativeName<T>(key);
        boost::mp11::mp_for_each<Members>([&](auto m) { known = known || key == m.name; });
        if (!known) throw JsonDecodingException("Encountered an unknown key '" + key + "' for " + std::string(detail::TypeName<T>()));
      }
    }
    return out;
  }
};

// Tagged values: the record's own members, then the tag member.
struct SerializationFuncs {
  template <class T>
  static JsonTree serialize(const Json& json, const T& value, std::string_view tag,
                            std::string_view tagMember = "type") {
    JsonTree tree = json.toTree(value);
    if (!tree.is_object()) {
      throw quill::util::IllegalStateException(std::string(detail::TypeName<T>()) + " must be serialized to a JSON object");
    }
    tree[std::string(tagMember)] = std::string(tag);  // replaces an existing member in place, else appends
    return tree;
  }

  // The tag of a tagged object: absent for a missing or null member, a primitive's content otherwise.
  static std::optional<std::string> tagOf(const JsonTree& tree, std::string_view tagMember = "type");


  // Reads a tagged value with the reader that `readerFor` picks for its tag.
  template <class ReaderFor>
  static auto deserialize(const Json& json, const JsonTree& tree, ReaderFor&& readerFor, std::string_view tagMember = "type") {
    const auto tag = tagOf(tree, tagMember);
    return readerFor(tag)(json, tree);
  }
};

// The tag member of a family; a family may name another one by specialising this.
template <class Family>
inline constexpr std::string_view kTagMember = "type";
// Whether a family writes its tag as the first member instead of the last (the families without a
// catch-all, read as the JSON library reads polymorphic values).
template <class Family>
inline constexpr bool kTagFirst = false;

namespace detail {

template <class T>
concept KeptUnknown = std::is_same_v<T, Unknown> || std::is_same_v<T, UnknownData>;

template <class T>
concept SealedUnknown = Tagged<T> && std::string_view(T::kTag) == kSealedUnknownTag;

template <class T>
using IsKeptUnknown = std::bool_constant<KeptUnknown<T>>;
template <class T>
using IsSealedUnknown = std::bool_constant<SealedUnknown<T>>;

template <class T>
std::string TypeText() {
  return std::string(TypeName<T>());
}

// The name by which a REST family's failures call it: its catch-all's kFamily.
template <class Sealed>
std::string FamilyName() {
  if constexpr (requires { Sealed::kFamily; }) {
    return std::string(Sealed::kFamily);
  } else {
    return TypeText<Sealed>();
  }
}

}  // namespace detail

template <class... Ts>
struct JsonCodec<std::variant<Ts...>> {
  using Family = std::variant<Ts...>;
  using Cases = boost::mp11::mp_list<Ts...>;
  static constexpr bool kHasUnknown = boost::mp11::mp_any_of<Cases, detail::IsKeptUnknown>::value;
  static constexpr bool kRest = boost::mp11::mp_any_of<Cases, detail::IsSealedUnknown>::value;
  static_assert(!(kHasUnknown && kRest), "a family has one catch-all");

  static JsonTree encode(const Json& json, const Family& v) {
    return std::visit(
        [&json](const auto& held) -> JsonTree {
          using H = std::remove_cvref_t<decltype(held)>;
          if constexpr (detail::KeptUnknown<H>) {
            throw quill::util::IllegalStateException("Cannot serialize Unknown");
          } else if constexpr (detail::SealedUnknown<H>) {
            throw quill::util::IllegalArgumentException(quill::records::ValueText(held) + " should not be sent over API");
          } else {
            static_assert(detail::Tagged<H>, "each case of a tagged family declares kTag");
            JsonTree tree = SerializationFuncs::serialize(json, held, H::kTag, kTagMember<Family>);
            if constexpr (kTagFirst<Family>) tree = TagFirst(std::move(tree));
            return tree;
          }
        },
        v);
  }

  static Family decode(const Json& json, const JsonTree& t) {
    if constexpr (kRest) {
      return DecodeRest(json, t);
    } else {
      // A family that writes its tag first reads as the JSON library's polymorphic values do.
      if constexpr (kTagFirst<Family>) {
        if (!t.is_object()) detail::Mismatch("a JSON object", t);
      }
      const auto tag = SerializationFuncs::tagOf(t, kTagMember<Family>);
      std::optional<Family> out;
      if (tag) out = DecodeCase(json, t, *tag);
      if (out) return std::move(*out);
      if constexpr (kHasUnknown) {
        using U = boost::mp11::mp_at<Cases, boost::mp11::mp_find_if<Cases, detail::IsKeptUnknown>>;
        return Family(std::in_place_type<U>, U{t});
      } else {
        throw JsonDecodingException("Serializer for subclass '" + tag.value_or("null") +
                                    "' is not found in the polymorphic scope of " + std::string(detail::TypeName<Family>()));
      }
    }
  }

  // The REST failures name the family; other families go through SerializationFuncs.
  static std::string FamilyName() {
    using Sealed = boost::mp11::mp_at<Cases, boost::mp11::mp_find_if<Cases, detail::IsSealedUnknown>>;
    return detail::FamilyName<Sealed>();
  }

 private:
  // A REST family reads any object: a tag it cannot match reads as its catch-all.
  static Family DecodeRest(const Json& json, const JsonTree& t) {
    using Sealed = boost::mp11::mp_at<Cases, boost::mp11::mp_find_if<Cases, detail::IsSealedUnknown>>;
    if (!t.is_object()) {
      throw quill::util::IllegalStateException(FamilyName() + " can be deserialized only from a JSON object");
    }
    const auto it = t.find(kTagMember<Family>);
    if (it != t.end() && it->is_primitive() && !it->is_null()) {
      if (auto out = DecodeCase(json, t, app::libraries::ex::serialization::json::stringValue(*it))) return std::move(*out);
    }
    return Family(std::in_place_type<Sealed>, Sealed{});
  }

  static std::optional<Family> DecodeCase(const Json& json, const JsonTree& t, std::string_view tag) {
    std::optional<Family> out;
    ((!out && MatchesTag<Ts>(tag) ? (void)(out.emplace(std::in_place_type<Ts>, json.fromTree<Ts>(t))) : (void)0), ...);
    return out;
  }

  static JsonTree TagFirst(JsonTree fields) {
    JsonTree tree = JsonTree::object();
    auto& members = tree.template get_ref<JsonTree::object_t&>();
    members.reserve(fields.size());
    const std::string key(kTagMember<Family>);
    members.emplace_back(key, fields[key]);
    for (auto& [name, member] : fields.items()) {
      if (name != key) members.emplace_back(name, std::move(member));
    }
    return tree;
  }

  template <class T>
  static bool MatchesTag(std::string_view tag) {
    if constexpr (detail::Tagged<T> && !detail::SealedUnknown<T>) {
      return T::kTag == tag;
    } else {
      return false;
    }
  }
};

// Writing a family through an encoder: only the JSON one can write families.
struct FamilyFuncs {
  template <class Family, class Encoder>
  static JsonTree encodeWith(const Encoder& encoder, const Family& value) {
    if constexpr (std::is_same_v<Encoder, Json>) {
      return encoder.toTree(value);
    } else if constexpr (JsonCodec<Family>::kRest) {
      throw quill::util::IllegalStateException(JsonCodec<Family>::FamilyName() + ".Serializer can be used only with JSON format");
    } else {
      throw quill::util::IllegalArgumentException(EncoderText(encoder) + " is not a JSON encoder");
    }
  }

 private:
  template <class Encoder>
  static std::string EncoderText(const Encoder& encoder) {
    if constexpr (quill::records::detail::HasQuillText<Encoder> || quill::records::Record<Encoder>) {
      return quill::records::ValueText(encoder);
    } else {
      return detail::TypeText<Encoder>();
    }
  }
};

}  // namespace app::daemon::endpoints::runtime::shared
