#pragma once
// SerializedValue: a value that travels as JSON, held either as the object with the serializer that
// encodes it (Deserialized) or as the JSON tree (Serialized). The tree of a Deserialized value is made
// on first use, at most once even when several threads ask together; an encoding failure surfaces from
// that use (and is retried by the next one). Values are equal when their JSON trees are equal.
// In JSON a SerializedValue is its tree itself, read back in the Serialized form.
// OrderedSerializedValue holds an ordered_json tree, for formats whose member order is fixed; its
// equality and hash ignore member order, as those of the plain tree do.

#include "kernel/base/errors.h"
#include "kernel/persistent/hashing.h"
#include "kernel/util/serialization.h"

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

// A hash that agrees with the trees' equality, under which numbers of one value are equal whatever
// their kind (a parsed 64 is unsigned, a written one signed).
int32_t JsonHash(const nlohmann::json& tree);

template <class Tree>
class BasicSerializedValue {
 public:
  struct Deserialized {
    std::shared_ptr<const void> value;
    std::function<Tree()> encode;      // the value through its serializer
    std::function<std::string()> text;  // the value's own text form
  };
  struct Serialized {
    Tree json;
  };
  using State = std::variant<Deserialized, Serialized>;

  // The serializer of SerializedValue: the value is written as its JSON tree itself and read back in
  // the Serialized form.
  class Serializer;

  // `encode(value)` gives the JSON tree of the value.
  template <class T, class Encode>
    requires std::is_invocable_r_v<Tree, const Encode&, const T&>
  static BasicSerializedValue fromDeserializedValue(T value, Encode encode) {
    auto held = std::make_shared<const T>(std::move(value));
    Deserialized state{held, [held, encode]() -> Tree { return encode(*held); },
                       [held]() -> std::string { return TextOf(*held); }};
    return BasicSerializedValue(State(std::move(state)));
  }
  template <class T>
  static BasicSerializedValue fromDeserializedValue(
      T value, std::shared_ptr<const util::serialization::Serializer<std::type_identity_t<T>>> serializer)
    requires std::is_same_v<Tree, nlohmann::json>
  {
    return fromDeserializedValue(std::move(value), [serializer](const T& v) {
      nlohmann::json tree;
      serializer->Serialize(tree, v);
      return tree;
    });
  }
  static BasicSerializedValue fromSerializedValue(Tree json) {
    return BasicSerializedValue(State(Serialized{std::move(json)}));
  }

  const State& state() const { return shared_->state; }
  // The JSON tree; throws the serializer's failure when encoding fails.
  const Tree& json() const {
    std::lock_guard lock(shared_->guard);
    if (!shared_->json) shared_->json = std::get<Deserialized>(shared_->state).encode();
    return *shared_->json;
  }

  bool operator==(const BasicSerializedValue& other) const { return Comparable(json()) == Comparable(other.json()); }
  int32_t hashCode() const { return JsonHash(Comparable(json())); }
  friend int32_t QuillHash(const BasicSerializedValue& v) { return v.hashCode(); }
  friend void QuillText(std::string& out, const BasicSerializedValue& v) { out += v.toString(); }

  // "SerializedValue(<json>)", or the reason why there is no JSON.
  std::string toString() const {
    std::string text;
    try {
      text = json().dump();
    } catch (const std::exception& e) {
      text = "Failed to serialize value " + std::get<Deserialized>(shared_->state).text() + " due to " + e.what();
    }
    return "SerializedValue(" + text + ")";
  }

 private:
  struct Shared {
    State state;
    std::mutex guard;
    std::optional<Tree> json;
  };
  explicit BasicSerializedValue(State state) : shared_(std::make_shared<Shared>()) {
    shared_->state = std::move(state);
    if (auto* s = std::get_if<Serialized>(&shared_->state)) shared_->json = s->json;
  }

  // The tree with its objects' members in key order: an ordered tree compares by its members alone.
  static decltype(auto) Comparable(const Tree& tree) {
    if constexpr (std::is_same_v<Tree, nlohmann::json>) {
      return (tree);
    } else {
      return nlohmann::json(tree);
    }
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

using SerializedValue = BasicSerializedValue<nlohmann::json>;
using OrderedSerializedValue = BasicSerializedValue<nlohmann::ordered_json>;

// The JSON tree as a value of its own, written as it is.
inline std::shared_ptr<const util::serialization::Serializer<nlohmann::json>> JsonTreeSerializer() {
  static const auto serializer = std::make_shared<util::serialization::JsonValueSerializer<nlohmann::json>>(
      util::serialization::SerialDescriptor{"app.openmap.JsonValue", "SEALED"});
  return serializer;
}

template <>
class BasicSerializedValue<nlohmann::json>::Serializer final
    : public util::serialization::DataSerializer<SerializedValue, nlohmann::json> {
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
