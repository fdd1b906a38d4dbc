#pragma once
// Readers of JSON object members with fixed answers for a missing key, a JSON null and a member of the
// wrong kind. The content of a primitive is its text without quotes ("null" for JSON null).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/base/errors.h"

namespace app::libraries::ex::serialization::json {

// Ordered, so that a message listing an object's keys lists them as they came.
using Json = nlohmann::ordered_json;
using quill::util::IllegalArgumentException;

// The JSON layer's decoding failure.
QUILL_DECLARE_ERROR(SerializationException, IllegalArgumentException);
// A member whose content is not a whole number.
QUILL_DECLARE_ERROR(NumberFormatException, IllegalArgumentException);

// Always fails: "Missing required key 'k' in JSON object '[a, b]'".
[[noreturn]] void missingRequiredKey(const Json& object, std::string_view key);

// The member's element, JSON null included.
const Json& require(const Json& object, std::string_view key);
std::string string(const Json& object, std::string_view key);
std::optional<std::string> stringOrNull(const Json& object, std::string_view key);
// The member read as a signed 64-bit whole number, a number in quotes alike (`long` is a keyword).
int64_t longMember(const Json& object, std::string_view key);

std::string stringValue(const Json& element);
int64_t longValue(const Json& element);

using ElementTransform = std::function<std::optional<Json>(const Json&)>;
// The transform applied to each element in order; elements it gives no value for are left out.
template <class T>
std::vector<T> list(const Json& object, std::string_view key, const std::function<std::optional<T>(const Json&)>& transform);
template <class T>
std::optional<std::vector<T>> listOrNull(const Json& object, std::string_view key,
                                         const std::function<std::optional<T>(const Json&)>& transform);

namespace detail {
const Json* member(const Json& object, std::string_view key);
const Json& requireArray(const Json& element);
}  // namespace detail

template <class T>
std::vector<T> listOf(const Json& array, const std::function<std::optional<T>(const Json&)>& transform) {
  std::vector<T> out;
  for (const auto& element : detail::requireArray(array)) {
    if (auto value = transform(element)) out.push_back(std::move(*value));
  }
  return out;
}

template <class T>
std::vector<T> list(const Json& object, std::string_view key, const std::function<std::optional<T>(const Json&)>& transform) {
  return listOf<T>(require(object, key), transform);
}

template <class T>
std::optional<std::vector<T>> listOrNull(const Json& object, std::string_view key,
                                         const std::function<std::optional<T>(const Json&)>& transform) {
  const Json* value = detail::member(object, key);
  if (!value) return std::nullopt;
  return listOf<T>(*value, transform);
}

}  // namespace app::libraries::ex::serialization::json
