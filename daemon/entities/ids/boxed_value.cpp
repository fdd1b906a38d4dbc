#include "daemon/entities/ids/boxed_value.h"

namespace app::ids {

std::shared_ptr<const BoxedSerializer<std::vector<std::string>>> StringListSerializer() {
  using List = std::vector<std::string>;
  static const auto serializer = std::make_shared<BoxedSerializer<List>>(
      quill::util::serialization::SerialDescriptor{"app.ids.TextList", "LIST"},
      [](const List& list) { return nlohmann::json(list); }, [](const nlohmann::json& json) { return json.get<List>(); });
  return serializer;
}

std::shared_ptr<const tendrildb::Serializer<bool>> BooleanSerializer() {
  static const auto serializer = std::make_shared<quill::util::serialization::JsonValueSerializer<bool>>(
      quill::util::serialization::SerialDescriptor{"Boolean", "BOOLEAN"});
  return serializer;
}

std::shared_ptr<const tendrildb::Serializer<int32_t>> IntSerializer() {
  static const auto serializer = std::make_shared<quill::util::serialization::JsonValueSerializer<int32_t>>(
      quill::util::serialization::SerialDescriptor{"Int", "INT"});
  return serializer;
}

}  // namespace app::ids
