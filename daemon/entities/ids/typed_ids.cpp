#include "daemon/entities/ids/typed_ids.h"

#include "kernel/base/errors.h"

namespace app::ids {

bool ProviderIdValue::Equals(const tendrildb::ValueObject& other) const {
  const auto* that = dynamic_cast<const ProviderIdValue*>(&other);
  return that && that->value == value;
}

int32_t ProviderIdValue::Hash() const { return static_cast<int32_t>(std::hash<std::string>()(value)); }

std::string detail::readValueMember(const nlohmann::json& json, const char* serialName) {
  if (!json.is_object()) throw quill::util::IllegalArgumentException(std::string(serialName) + " is an object, not " + json.dump());
  const auto found = json.find("value");
  if (found == json.end()) {
    throw quill::util::IllegalArgumentException(std::string("Field 'value' is required for type with serial name '") +
                                                serialName + "', but it was missing");
  }
  if (!found->is_string()) throw quill::util::IllegalArgumentException(std::string(serialName) + ": 'value' is a string");
  return found->get<std::string>();
}

namespace {

class ProviderIdSerializerImpl final : public tendrildb::Serializer<ProviderIdPtr> {
 public:
  quill::util::serialization::SerialDescriptor GetDescriptor() const override {
    return {"com.velmora.app.environments.ProviderId", "CLASS"};
  }
  void Serialize(nlohmann::json& out, const ProviderIdPtr& id) const override { out = nlohmann::json{{"value", id->value}}; }
  ProviderIdPtr Deserialize(const nlohmann::json& in) const override {
    return ProviderId::of(detail::readValueMember(in, "com.velmora.app.environments.ProviderId"));
  }
};

class UuidTextSerializerImpl final : public tendrildb::Serializer<UuidValuePtr> {
 public:
  quill::util::serialization::SerialDescriptor GetDescriptor() const override { return {"app.ids.UuidText", "STRING"}; }
  void Serialize(nlohmann::json& out, const UuidValuePtr& id) const override { out = id->value.text(); }
  UuidValuePtr Deserialize(const nlohmann::json& in) const override {
    if (!in.is_string()) throw quill::util::IllegalArgumentException("A UUID is a string, not " + in.dump());
    return UuidValue::of(Uuid::parse(in.get<std::string>()));
  }
};

}  // namespace

std::shared_ptr<const tendrildb::Serializer<UuidValuePtr>> UuidTextSerializer() {
  static const auto serializer = std::make_shared<UuidTextSerializerImpl>();
  return serializer;
}

std::shared_ptr<const tendrildb::Serializer<ProviderIdPtr>> ProviderIdSerializer() {
  static const auto serializer = std::make_shared<ProviderIdSerializerImpl>();
  return serializer;
}

}  // namespace app::ids
