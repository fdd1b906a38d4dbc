#pragma once
// SerializedValue: a value that travels as JSON, held either as the object with the serializer that
// encodes it (Deserialized) or as the JSON tree (Serialized). The tree of a Deserialized value is made
// on first use, at most once even when several threads ask together; an encoding failure surfaces from
// that use (and is retried by the next one). Values are equal when their JSON trees are equal.
// In JSON a SerializedValue is its tree itself, read back in the Serialized form.

#include "kernel/base/errors.h"
#include "kernel/persistent/hashing.h"
#include "kernel/util/async/serialization.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <variant>

namespace quill::openmap {

class SerializedValue {
 public:
  struct Deserialized {
    std::shared_ptr<const void> value;
    std::function<nlohmann::json()> encode;  // the value through its serializer
    std::function<std::string()> text;       // the value's own text form
  };
  struct Serialized {
    nlohmann::json json;
  };
  using State = std::variant<Deserialized, Serialized>;

  // The serializer of SerializedValue: the value is written as its JSON tree itself and read back in
  // the Serialized form.
  class Serializer;

  // `encode(value)` gives the JSON tree of the value.
  template <class T, class Encode>
    requires std::is_invocable_r_v<nlohmann::json, const Encode&, const T&>
  static SerializedValue fromDeserializedValue(T value, Encode encode) {
    auto held = std::make_shared<const T>(std::move(value));
    Deserialized state{held, [held, encode]() -> nlohmann::json { return encode(*held); },
                       [held]() -> std::string { return TextOf(*held); }};
    return SerializedValue(State(std::move(state)));
  }
  template <class T>
  static SerializedValue fromDeserializedValue(
      T value, std::shared_ptr<const util::serialization::Serializer<std::type_identity_t<T>>> serializer) {
    return fromDeserializedValue(std::move(value), [serializer](const T& v) {
      nlohmann::json tree;
      serializer->Serialize(tree, v);
      return tree;
    });
  }
  static SerializedValue fromSerializedValue(nlohmann::json json) {
    return SerializedValue(State(Serialized{std::move(json)}));
  }

  const State& state() const { return shared_->state; }
  // The JSON tree; throws the serializer's failure when encoding fails.
  const nlohmann::json& json() const;

  bool operator==(const SerializedValue& other) const { return json() == other.json(); }
  int32_t hashCode() const { return static_cast<int32_t>(static_cast<uint32_t>(std::hash<nlohmann::json>{}(json()))); }
  // "SerializedValue(<json>)", or the reason why there is no JSON.
  std::string toString() const;

 private:
  struct Shared {
    State state;
    std::mutex guard;
    std::optional<nlohmann::json> json;
  };
  explicit SerializedValue(State state) : shared_(std::make_shared<Shared>()) {
    shared_->state = std::move(state);
    if (auto* s = std::get_if<Serialized>(&shared_->state)) shared_->json = s->json;
  }

  template <class T>
  static std::string TextOf(const T& v) {
    if constexpr (util::hashing::HasToString<T> || util::hashing::RecordPrintable<T> || util::hashing::Streamable<T>) {
      std::string out;
      util::hashing::AppendText(out, v);
      return out;
    } else {
      return typeid(T).name();
    }
  }

  std::shared_ptr<Shared> shared_;
};

// The JSON tree as a value of its own, written as it is.
inline std::shared_ptr<const util::serialization::Serializer<nlohmann::json>> JsonTreeSerializer() {
  static const auto serializer = std::make_shared<util::serialization::JsonValueSerializer<nlohmann::json>>(
      util::serialization::SerialDescriptor{"JsonElement", "SEALED"});
  return serializer;
}

class SerializedValue::Serializer final : public util::serialization::DataSerializer<SerializedValue, nlohmann::json> {
 public:
  Serializer() : DataSerializer(JsonTreeSerializer()) {}
  nlohmann::json ToData(const SerializedValue& value) const override { return value.json(); }
  SerializedValue FromData(nlohmann::json data) const override { return fromSerializedValue(std::move(data)); }
};

}  // namespace quill::openmap

template <>
struct nlohmann::adl_serializer<quill::openmap::SerializedValue> {
  static quill::openmap::SerializedValue from_json(const nlohmann::json& json) {
    return quill::openmap::SerializedValue::fromSerializedValue(json);
  }
  static void to_json(nlohmann::json& json, const quill::openmap::SerializedValue& value) { json = value.json(); }
};
