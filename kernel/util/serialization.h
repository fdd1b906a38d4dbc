#pragma once
// Serializers that write a value through another "data" representation, and the two JSON presets.
// Serializers encode into and decode from nlohmann::json values.

#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace quill::util::serialization {

// The serial shape of a value: its name and kind ("STRING", "OBJECT", ...).
struct SerialDescriptor {
  std::string serialName;
  std::string kind;
  bool operator==(const SerialDescriptor&) const = default;
};

template <class T>
class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual SerialDescriptor GetDescriptor() const = 0;
  virtual void Serialize(nlohmann::json& encoder, const T& value) const = 0;
  virtual T Deserialize(const nlohmann::json& decoder) const = 0;
};

// A serializer over nlohmann's to_json / from_json for T.
template <class T>
class JsonValueSerializer final : public Serializer<T> {
 public:
  explicit JsonValueSerializer(SerialDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
  SerialDescriptor GetDescriptor() const override { return descriptor_; }
  void Serialize(nlohmann::json& encoder, const T& value) const override { encoder = value; }
  T Deserialize(const nlohmann::json& decoder) const override { return decoder.get<T>(); }

 private:
  SerialDescriptor descriptor_;
};

inline std::shared_ptr<const Serializer<std::string>> StringSerializer() {
  static const auto serializer = std::make_shared<JsonValueSerializer<std::string>>(SerialDescriptor{"String", "STRING"});
  return serializer;
}

inline std::shared_ptr<const Serializer<int64_t>> LongSerializer() {
  static const auto serializer = std::make_shared<JsonValueSerializer<int64_t>>(SerialDescriptor{"Long", "LONG"});
  return serializer;
}

// A value of T serialized as its data form D: it has exactly D's serial shape. Failures of ToData,
// FromData and the data serializer pass through unchanged.
template <class T, class D>
class DataSerializer : public Serializer<T> {
 public:
  explicit DataSerializer(std::shared_ptr<const Serializer<D>> data_serializer)
      : dataSerializer_(std::move(data_serializer)) {}

  T Deserialize(const nlohmann::json& decoder) const override { return FromData(dataSerializer_->Deserialize(decoder)); }
  SerialDescriptor GetDescriptor() const override { return dataSerializer_->GetDescriptor(); }
  void Serialize(nlohmann::json& encoder, const T& value) const override {
    dataSerializer_->Serialize(encoder, ToData(value));
  }
  virtual T FromData(D data) const = 0;
  virtual D ToData(const T& value) const = 0;

  const std::shared_ptr<const Serializer<D>>& dataSerializer() const { return dataSerializer_; }

 private:
  std::shared_ptr<const Serializer<D>> dataSerializer_;
};

template <class T, class D>
class DelegateSerializer : public DataSerializer<T, D> {
 public:
  DelegateSerializer(std::shared_ptr<const Serializer<D>> data_serializer, std::function<D(const T&)> to_data,
                     std::function<T(D)> from_data)
      : DataSerializer<T, D>(std::move(data_serializer)), toData_(std::move(to_data)), fromData_(std::move(from_data)) {}
  D ToData(const T& value) const override { return toData_(value); }
  T FromData(D data) const override { return fromData_(std::move(data)); }

 private:
  std::function<D(const T&)> toData_;
  std::function<T(D)> fromData_;
};

// A JSON reader and writer configuration. The record codecs read the record-level settings
// (defaults, unknown keys, nulls); Parse applies the syntax settings.
struct JsonConfig {
  bool encodeDefaults = false;
  bool ignoreUnknownKeys = false;
  bool isLenient = false;
  bool allowTrailingComma = false;
  bool allowComments = false;
  bool explicitNulls = true;
  bool prettyPrint = false;
  std::string prettyPrintIndent = "    ";
  bool coerceInputValues = false;
  bool useArrayPolymorphism = false;
  std::string classDiscriminator = "type";
  bool discriminatorForPolymorphicOnly = true;
  bool allowSpecialFloatingPointValues = false;
  bool allowStructuredMapKeys = false;
  bool useAlternativeNames = true;
  bool decodeEnumsCaseInsensitive = false;

  // Parses text under these settings; input they do not accept fails with nlohmann's parse_error.
  nlohmann::json Parse(std::string_view text) const;
  std::string Encode(const nlohmann::json& value) const;

  template <class T>
  T Decode(const Serializer<T>& serializer, std::string_view text) const {
    return serializer.Deserialize(Parse(text));
  }
  template <class T>
  std::string EncodeWith(const Serializer<T>& serializer, const T& value) const {
    nlohmann::json out;
    serializer.Serialize(out, value);
    return Encode(out);
  }

  // For record codecs: fails on a key outside `known` unless unknown keys are ignored.
  void CheckKeys(const nlohmann::json& object, std::initializer_list<std::string_view> known) const;
  // Whether a field holding its default value is written.
  bool WritesField(bool holds_default) const { return encodeDefaults || !holds_default; }
  // A boolean field; lenient reading also takes "true" / "false" as strings.
  bool ReadBool(const nlohmann::json& value) const;
};

struct SerializationFuncs {
  static const JsonConfig& DefaultJson();
  static const JsonConfig& LenientJson();
};

}  // namespace quill::util::serialization
