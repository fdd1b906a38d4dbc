/*
 * Wraps UUIDs and provider strings as immutable database values, giving the ids of different
 * entities different C++ types although they hold the same data. A tag type separates the UUID ids
 * at compile time and supplies the serial name. Writing puts the id's text into a JSON object;
 * reading takes the text out through a shared helper, parses it and builds a new shared id. Two
 * pointers to equal ids may therefore differ, so comparison has to go through the values.
 */
#pragma once
// The typed identifiers of the domain entities: records with the one field `value`, whose JSON form is
// {"value": <text>} and whose text form is the bare value. As database values they compare by value.

#include "daemon/entities/ids/uuid.h"
#include "kernel/tendrildb/attributes.h"

#include <memory>
#include <string>

namespace app::ids {

// A typed UUID id; `Tag` gives the serial name.
template <class Tag>
class UuidId final : public tendrildb::ValueObject {
 public:
  explicit UuidId(Uuid value) : value(value) {}
  static std::shared_ptr<const UuidId> of(Uuid value) { return std::make_shared<UuidId>(value); }
  // The ids are ordered, not purely random: a version 7 UUID begins with the time, so a later call
  // in this process gives a greater one.
  static std::shared_ptr<const UuidId> random() { return of(Uuid::newV7()); }
  const Uuid value;

  bool Equals(const tendrildb::ValueObject& other) const override {
    // The cast succeeds for the same tag alone, so a workspace id never equals an environment id
    // with the same UUID.
    const auto* that = dynamic_cast<const UuidId*>(&other);
    return that && that->value == value;
  }
  // The tag stays out of the hash: ids of two kinds with one UUID collide here and are told apart
  // by Equals.
  int32_t Hash() const override { return static_cast<int32_t>(std::hash<Uuid>()(value)); }
  std::string Text() const override { return value.text(); }
  bool operator==(const UuidId& other) const { return value == other.value; }
};

class ProviderIdValue final : public tendrildb::ValueObject {
 public:
  explicit ProviderIdValue(std::string value) : value(std::move(value)) {}
  static std::shared_ptr<const ProviderIdValue> of(std::string value) { return std::make_shared<ProviderIdValue>(std::move(value)); }
  const std::string value;

  bool Equals(const tendrildb::ValueObject& other) const override;
  int32_t Hash() const override;
  std::string Text() const override { return value; }
  bool operator==(const ProviderIdValue& other) const { return value == other.value; }
};

struct EnvironmentIdTag {
  static constexpr const char* kSerialName = "com.velmora.app.environments.EnvironmentId";
};
struct WorkspaceIdTag {
  static constexpr const char* kSerialName = "com.velmora.app.workspaces.WorkspaceId";
};
struct OpenMethodIdTag {
  static constexpr const char* kSerialName = "com.velmora.app.workspaces.open.OpenMethodId";
};
using EnvironmentId = UuidId<EnvironmentIdTag>;
using WorkspaceId = UuidId<WorkspaceIdTag>;
using OpenMethodId = UuidId<OpenMethodIdTag>;
using ProviderId = ProviderIdValue;
using EnvironmentIdPtr = std::shared_ptr<const EnvironmentId>;
using WorkspaceIdPtr = std::shared_ptr<const WorkspaceId>;
using OpenMethodIdPtr = std::shared_ptr<const OpenMethodId>;
using ProviderIdPtr = std::shared_ptr<const ProviderId>;

namespace detail {
// {"value": <text>}: the key is required, other keys are passed over.
std::string readValueMember(const nlohmann::json& json, const char* serialName);
}  // namespace detail

template <class Tag>
class UuidIdSerializer final : public tendrildb::Serializer<std::shared_ptr<const UuidId<Tag>>> {
 public:
  quill::util::serialization::SerialDescriptor GetDescriptor() const override { return {Tag::kSerialName, "CLASS"}; }
  void Serialize(nlohmann::json& out, const std::shared_ptr<const UuidId<Tag>>& id) const override {
    // The inner braces form a key and value pair, which makes this an object; without them the
    // library would build an array of two strings. The id must not be null.
    out = nlohmann::json{{"value", id->value.text()}};
  }
  // Also takes upper-case or undashed text, which the next Serialize writes back in the dashed
  // lower-case form. Text that is no UUID fails with the IllegalArgumentException of Uuid::parse.
  std::shared_ptr<const UuidId<Tag>> Deserialize(const nlohmann::json& in) const override {
    return UuidId<Tag>::of(Uuid::parse(detail::readValueMember(in, Tag::kSerialName)));
  }
  static std::shared_ptr<const UuidIdSerializer> instance() {
    static const auto serializer = std::make_shared<UuidIdSerializer>();
    return serializer;
  }
};

std::shared_ptr<const tendrildb::Serializer<ProviderIdPtr>> ProviderIdSerializer();

// A bare UUID as a database value; JSON form its text.
class UuidValue final : public tendrildb::ValueObject {
 public:
  explicit UuidValue(Uuid value) : value(value) {}
  static std::shared_ptr<const UuidValue> of(Uuid value) { return std::make_shared<UuidValue>(value); }
  const Uuid value;
  bool Equals(const tendrildb::ValueObject& other) const override {
    // A typed id with the same UUID is another class and so not equal.
    const auto* that = dynamic_cast<const UuidValue*>(&other);
    return that && that->value == value;
  }
  int32_t Hash() const override { return static_cast<int32_t>(std::hash<Uuid>()(value)); }
  std::string Text() const override { return value.text(); }
};
using UuidValuePtr = std::shared_ptr<const UuidValue>;
std::shared_ptr<const tendrildb::Serializer<UuidValuePtr>> UuidTextSerializer();

}  // namespace app::ids
