/*
 * Hashes a JSON tree by recursion so that trees that compare equal hash alike, and instantiates
 * both tree forms of the value class.
 */
#include "kernel/openmap/serialized_value.h"

namespace quill::openmap {

int32_t JsonHash(const nlohmann::json& tree) {
  uint32_t h = 1;
  switch (tree.type()) {
    case nlohmann::json::value_t::object:
      for (const auto& [key, value] : tree.items()) {
        h = 31 * h + static_cast<uint32_t>(std::hash<std::string>{}(key));
        h = 31 * h + static_cast<uint32_t>(JsonHash(value));
      }
      // An empty object gives 1 ^ 0x6f = 110 and an empty array 1 ^ 0x61 = 96.
      return static_cast<int32_t>(h ^ 0x6f);
    case nlohmann::json::value_t::array:
      for (const auto& value : tree) h = 31 * h + static_cast<uint32_t>(JsonHash(value));
      return static_cast<int32_t>(h ^ 0x61);
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      // A signed 64, an unsigned 64 and 64.0 compare equal, so all hash as doubles; -0.0 folds
      // into 0.0.
      const double value = tree.get<double>();
      return static_cast<int32_t>(std::hash<double>{}(value == 0 ? 0.0 : value));
    }
    default:
      return static_cast<int32_t>(std::hash<nlohmann::json>{}(tree));
  }
}

template class BasicSerializedValue<nlohmann::json>;
template class BasicSerializedValue<nlohmann::ordered_json>;

}  // namespace quill::openmap
