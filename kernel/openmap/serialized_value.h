#pragma once
// SerializedValue: a value that travels as JSON, held either as the object with the serializer that
// encodes it (Deserialized) or as the JSON tree (Serialized). The tree of a Deserialized value is made
// on first use, at most once even when several threads ask together; an encoding failure surfaces from
// that use (and is retried by the next one). Values are equal when their JSON trees are equal.
// In JSON a SerializedValue is its tree itself, read back in the Serialized form.

#include "kernel/base/errors.h"
#include "kernel/persistent/hashing.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

  // `serializer(value)` gives the JSON tree of the value.
  template <class T, class Serializer>
  static SerializedValue fromDeserializedValue(T value, Serializer serializer) {
    auto held = std::make_shared<const T>(std::move(value));
    Deserialized state{held, [held, serializer]() -> nlohmann::json { return serializer(*held); },
                       [held]() -> std::string { return TextOf(*held); }};
    return SerializedValue(State(std::move(state)));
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

}  // namespace quill::openmap

template <>
struct nlohmann::adl_serializer<quill::openmap::SerializedValue> {
  static quill::openmap::SerializedValue from_json(const nlohmann::json& json) {
    return quill::openmap::SerializedValue::fromSerializedValue(json);
  }
  static void to_json(nlohmann::json& json, const quill::openmap::SerializedValue& value) { json = value.json(); }
};
