#pragma once
// The JSON form of the rebase records, read from their QUILL_RECORD description. Members are written
// in field order (an ordered_json tree), every field always; reading takes members in any order,
// skips members the record does not know and fails when a field is missing. A record names its serial
// name with `static constexpr std::string_view kSerialName`. A closed family is a variant of records;
// its value is one object whose first member "type" holds the variant's serial name.
//
//   struct SharedRetractEntity { static constexpr std::string_view kSerialName = "..."; UID entityId; int64_t seed; ... };
//   QUILL_RECORD(SharedRetractEntity, entityId, seed)
//   OrderedJson tree = RebaseJson<SharedRetractEntity>::write(record);   // {"entityId":"a","seed":1}

#include "kernel/base/errors.h"
#include "kernel/base/record.h"
#include "kernel/durable/durable_value.h"
#include "kernel/openmap/serialized_value.h"
#include "kernel/util/uid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace quill::kernel::rebase {

using OrderedJson = nlohmann::ordered_json;

// A value that its JSON cannot give: a missing field, a wrong kind of JSON value, an unknown tag.
QUILL_DECLARE_ERROR(RebaseJsonException, util::IllegalArgumentException);

template <class T, class Enable = void>
struct RebaseJson;  // static OrderedJson write(const T&); static T read(const OrderedJson&)

namespace rebase_json_detail {

[[noreturn]] void fail(const std::string& message);
// "Field 'a' is required ..." or "Fields [a, b] are required for type with serial name '<name>', but they were missing".
[[noreturn]] void missingFields(std::string_view serialName, const std::vector<std::string_view>& names);
const OrderedJson& requireObject(const OrderedJson& json, std::string_view serialName);
// The tree of a closed family's variant: "type" first, then the variant's members.
OrderedJson tagged(std::string_view tag, const OrderedJson& members);

template <class T>
concept SerialRecord = records::Record<T> && requires { T::kSerialName; };

template <class P>
struct Pointee;
template <class C, class F>
struct Pointee<F C::*> {
  using type = F;
};
// The field type of a member descriptor.
template <class D>
using MemberType = typename Pointee<std::remove_cv_t<decltype(D::pointer)>>::type;

}  // namespace rebase_json_detail

template <class T>
  requires(std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>)
struct RebaseJson<T> {
  static OrderedJson write(const T& value) { return value; }
  static T read(const OrderedJson& json) {
    if (json.is_number_integer()) {
      if (json.is_number_unsigned()) {
        const auto v = json.get<uint64_t>();
        if (v <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
      } else {
        const auto v = json.get<int64_t>();
        if (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max()) return static_cast<T>(v);
      }
    }
    rebase_json_detail::fail("Expected a " + std::to_string(sizeof(T) * 8) + "-bit integer, got " + json.dump());
  }
};

template <>
struct RebaseJson<std::string> {
  static OrderedJson write(const std::string& value) { return value; }
  static std::string read(const OrderedJson& json) {
    if (!json.is_string()) rebase_json_detail::fail("Expected a string, got " + json.dump());
    return json.get<std::string>();
  }
};

template <>
struct RebaseJson<util::UID> {
  static OrderedJson write(const util::UID& value) { return value.toString(); }
  static util::UID read(const OrderedJson& json) { return util::UID::fromString(RebaseJson<std::string>::read(json)); }
};

// The durable value family: "type" first, then the variant's field.
template <>
struct RebaseJson<DurableDbValue> {
  static OrderedJson write(const DurableDbValue& value);
  static DurableDbValue read(const OrderedJson& json) { return DecodeDurableDbValue(nlohmann::json(json)); }
};

// The payload of a shared instruction: its tree as it is.
template <>
struct RebaseJson<openmap::OrderedSerializedValue> {
  static OrderedJson write(const openmap::OrderedSerializedValue& value) { return value.json(); }
  static openmap::OrderedSerializedValue read(const OrderedJson& json) {
    return openmap::OrderedSerializedValue::fromSerializedValue(json);
  }
};

template <class E>
struct RebaseJson<std::vector<E>> {
  static OrderedJson write(const std::vector<E>& values) {
    OrderedJson out = OrderedJson::array();
    for (const auto& v : values) out.push_back(RebaseJson<E>::write(v));
    return out;
  }
  static std::vector<E> read(const OrderedJson& json) {
    if (!json.is_array()) rebase_json_detail::fail("Expected an array, got " + json.dump());
    std::vector<E> out;
    out.reserve(json.size());
    for (const auto& e : json) out.push_back(RebaseJson<E>::read(e));
    return out;
  }
};

template <class T>
  requires rebase_json_detail::SerialRecord<T>
struct RebaseJson<T> {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

  static OrderedJson write(const T& value) {
    OrderedJson out = OrderedJson::object();
    boost::mp11::mp_for_each<Members>([&](auto m) {
      using F = rebase_json_detail::MemberType<decltype(m)>;
      out[m.name] = RebaseJson<F>::write(value.*m.pointer);
    });
    return out;
  }

  static T read(const OrderedJson& json) {
    const OrderedJson& object = rebase_json_detail::requireObject(json, T::kSerialName);
    using Fields = boost::mp11::mp_transform<std::optional, boost::mp11::mp_transform<rebase_json_detail::MemberType, Members>>;
    boost::mp11::mp_rename<Fields, std::tuple> fields;
    std::vector<std::string_view> missing;
    boost::mp11::mp_for_each<boost::mp11::mp_iota_c<boost::mp11::mp_size<Members>::value>>([&](auto i) {
      using M = boost::mp11::mp_at_c<Members, decltype(i)::value>;
      using F = rebase_json_detail::MemberType<M>;
      const auto found = object.find(M::name);
      if (found == object.end()) {
        missing.push_back(M::name);
      } else {
        std::get<decltype(i)::value>(fields).emplace(RebaseJson<F>::read(*found));
      }
    });
    if (!missing.empty()) rebase_json_detail::missingFields(T::kSerialName, missing);
    return std::apply([](auto&&... f) { return T{std::move(*f)...}; }, std::move(fields));
  }
};

// A closed family: the variant is chosen by "type", which the writer puts first.
template <class... Vs>
  requires(rebase_json_detail::SerialRecord<Vs> && ...)
struct RebaseJson<std::variant<Vs...>> {
  static OrderedJson write(const std::variant<Vs...>& value) {
    return std::visit(
        [](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          return rebase_json_detail::tagged(V::kSerialName, RebaseJson<V>::write(v));
        },
        value);
  }
  static std::variant<Vs...> read(const OrderedJson& json) {
    const auto tag = json.is_object() ? json.find("type") : json.end();
    if (!json.is_object() || tag == json.end() || !tag->is_string()) {
      rebase_json_detail::fail("Class discriminator 'type' missing in " + json.dump());
    }
    const auto& name = tag->template get_ref<const std::string&>();
    std::optional<std::variant<Vs...>> out;
    ((name == Vs::kSerialName ? (void)out.emplace(RebaseJson<Vs>::read(json)) : void()), ...);
    if (!out) rebase_json_detail::fail("Serializer for subclass '" + name + "' is not found in the closed family");
    return std::move(*out);
  }
};

}  // namespace quill::kernel::rebase
