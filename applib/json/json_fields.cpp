#include "applib/json/json_fields.h"

#include <charconv>

namespace app::libraries::ex::serialization::json {

namespace detail {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) throw quill::util::IllegalArgumentException("Element " + object.dump() + " is not a JsonObject");
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const Json& requireArray(const Json& element) {
  if (!element.is_array()) throw quill::util::IllegalArgumentException("Element " + element.dump() + " is not a JsonArray");
  return element;
}

}  // namespace detail

void missingRequiredKey(const Json& object, std::string_view key) {
  std::string keys;
  if (object.is_object()) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (!keys.empty()) keys += ", ";
      keys += it.key();
    }
  }
  throw SerializationException("Missing required key '" + std::string(key) + "' in JSON object '[" + keys + "]'");
}

const Json& require(const Json& object, std::string_view key) {
  const Json* value = detail::member(object, key);
  if (!value) missingRequiredKey(object, key);
  return *value;
}

std::string stringValue(const Json& element) {
  if (element.is_string()) return element.get<std::string>();
  if (element.is_object() || element.is_array()) {
    throw quill::util::IllegalArgumentException("Element " + element.dump() + " is not a JsonPrimitive");
  }
  return element.dump();  // number and boolean literals, and "null"
}

int64_t longValue(const Json& element) {
  const std::string content = stringValue(element);
  int64_t value = 0;
  const char* begin = content.data();
  const char* end = begin + content.size();
  if (begin != end && *begin == '+' && begin + 1 != end && begin[1] != '-') ++begin;
  const auto [at, error] = std::from_chars(begin, end, value);
  if (begin == end || error != std::errc() || at != end) {
    throw NumberFormatException("For input string: \"" + content + "\"");
  }
  return value;
}

std::string string(const Json& object, std::string_view key) { return stringValue(require(object, key)); }

std::optional<std::string> stringOrNull(const Json& object, std::string_view key) {
  const Json* value = detail::member(object, key);
  if (!value) return std::nullopt;
  return stringValue(*value);
}

int64_t longMember(const Json& object, std::string_view key) { return longValue(require(object, key)); }

}  // namespace app::libraries::ex::serialization::json
