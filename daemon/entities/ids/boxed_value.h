#pragma once
// A plain value (a list, a pair of texts, a record) as a database value that compares by value, and
// the serializer that stores it in its JSON form.

#include "kernel/base/errors.h"
#include "kernel/base/record.h"
#include "kernel/tendrildb/attributes.h"

#include <functional>
#include <memory>
#include <string>

namespace app::ids {

template <class T>
class BoxedValue final : public tendrildb::ValueObject {
 public:
  explicit BoxedValue(T value) : value(std::move(value)) {}
  static std::shared_ptr<const BoxedValue> of(T value) { return std::make_shared<BoxedValue>(std::move(value)); }
  const T value;

  bool Equals(const tendrildb::ValueObject& other) const override {
    const auto* that = dynamic_cast<const BoxedValue*>(&other);
    return that && that->value == value;
  }
  int32_t Hash() const override { return quill::records::ValueHash(value); }
  std::string Text() const override { return quill::records::ValueText(value); }
};

template <class T>
using BoxedPtr = std::shared_ptr<const BoxedValue<T>>;

// Reading fails with IllegalArgumentException "<serial name>: <reason>" for JSON of another shape.
template <class T>
class BoxedSerializer final : public tendrildb::Serializer<BoxedPtr<T>> {
 public:
  using Encode = std::function<nlohmann::json(const T&)>;
  using Decode = std::function<T(const nlohmann::json&)>;
  BoxedSerializer(quill::util::serialization::SerialDescriptor descriptor, Encode encode, Decode decode)
      : descriptor_(std::move(descriptor)), encode_(std::move(encode)), decode_(std::move(decode)) {}
  quill::util::serialization::SerialDescriptor GetDescriptor() const override { return descriptor_; }
  void Serialize(nlohmann::json& out, const BoxedPtr<T>& value) const override { out = encode_(value->value); }
  BoxedPtr<T> Deserialize(const nlohmann::json& in) const override {
    try {
      return BoxedValue<T>::of(decode_(in));
    } catch (const nlohmann::json::exception& e) {
      throw quill::util::IllegalArgumentException(descriptor_.serialName + ": " + e.what());
    }
  }

 private:
  quill::util::serialization::SerialDescriptor descriptor_;
  Encode encode_;
  Decode decode_;
};

// A list of texts as a JSON array of strings.
std::shared_ptr<const BoxedSerializer<std::vector<std::string>>> StringListSerializer();
// A JSON boolean.
std::shared_ptr<const tendrildb::Serializer<bool>> BooleanSerializer();
// A JSON integer within 32 bits.
std::shared_ptr<const tendrildb::Serializer<int32_t>> IntSerializer();

}  // namespace app::ids
