/*
 * Turns snapshot records into JSON and back, and defines the uid and storage key attributes that
 * durable entity types carry. Encoding walks from the snapshot through its entities and their
 * attribute entries down to single versioned values, and decoding retraces that path, checking the
 * record objects for missing and undeclared members before reading them. Attribute keys are
 * upgraded as they are read, so a decoded key can differ from the stored one. Malformed input
 * raises an exception out of the whole decode, so a caller does not receive a half-read snapshot.
 */
#include "kernel/durable/durable.h"

#include "kernel/base/errors.h"

#include <unordered_set>

namespace quill::kernel {
namespace {

namespace ser = quill::util::serialization;
using tendrildb::Indexing;

class StorageKeySerializer final : public ser::Serializer<StorageKeyPtr> {
 public:
  ser::SerialDescriptor GetDescriptor() const override { return {"quill.kernel.StorageKey", "CLASS"}; }
  void Serialize(nlohmann::json& encoder, const StorageKeyPtr& value) const override { encoder = value->toJson(); }
  // Uses the strict default of fromJson: a stored key with an undeclared member is refused.
  StorageKeyPtr Deserialize(const nlohmann::json& decoder) const override { return StorageKey::fromJson(decoder); }
};

// A UID kept as its text: written as the string, read back through the UID parser.
class UidTextSerializer final : public ser::Serializer<std::string> {
 public:
  ser::SerialDescriptor GetDescriptor() const override { return {"quill.util.UID", "STRING"}; }
  void Serialize(nlohmann::json& encoder, const std::string& value) const override { encoder = value; }
  std::string Deserialize(const nlohmann::json& decoder) const override {
    // Parsing and printing again gives the UID's own text form, the form in which the mixin's
    // default also produces a uid. The attribute is unique and holds plain text, so both sources
    // need to agree on the spelling.
    return UID::fromString(decoder.get<std::string>()).toString();
  }
};

// Checks the shape of an object before its members are read. Missing names are collected first, so
// one error lists them all: {} checked against value and tx reports "value, tx". Missing members
// are reported ahead of undeclared ones, and ignoreUnknownKeys relaxes only the second check.
void checkKeys(const nlohmann::json& object, std::initializer_list<std::string_view> known, const char* serialName,
               bool ignoreUnknownKeys) {
  if (!object.is_object()) {
    throw quill::util::IllegalArgumentException(std::string("Expected an object for ") + serialName + ", got " + object.dump());
  }
  std::string missing;
  for (std::string_view k : known) {
    if (!object.contains(std::string(k))) missing += (missing.empty() ? "" : ", ") + std::string(k);
  }
  if (!missing.empty()) {
    throw quill::util::IllegalArgumentException("Fields [" + missing + "] are required for type with serial name '" +
                                                serialName + "', but they were missing");
  }
  if (ignoreUnknownKeys) return;
  for (const auto& [key, _] : object.items()) {
    bool declared = false;
    for (std::string_view k : known) declared = declared || key == k;
    if (!declared) {
      throw quill::util::IllegalArgumentException("Encountered an unknown key '" + key + "' in " + serialName);
    }
  }
}

// This name and the next are written into the encoded data as type tags, so changing either makes
// existing snapshots undecodable. The two after them appear only in error messages.
constexpr const char* kOneName = "quill.kernel.DurableSnapshot.OneOrMany.One";
constexpr const char* kManyName = "quill.kernel.DurableSnapshot.OneOrMany.Many";
constexpr const char* kVersionedName = "quill.kernel.DurableSnapshot.VersionedValue";
constexpr const char* kEntityName = "quill.kernel.DurableSnapshot.DurableEntity";

// Encoding reads the value's JSON, which runs a scalar's pending computation; a serializer failure
// can therefore surface here.
nlohmann::json encodeVersioned(const VersionedValue& v) { return {{"value", EncodeDurableDbValue(v.value)}, {"tx", v.tx}}; }

VersionedValue decodeVersioned(const nlohmann::json& json, bool ignore) {
  checkKeys(json, {"value", "tx"}, kVersionedName, ignore);
  return VersionedValue{DecodeDurableDbValue(json.at("value")), json.at("tx").get<int64_t>()};
}

nlohmann::json encodeOneOrMany(const OneOrMany& v) {
  if (const auto* one = std::get_if<One>(&v)) return {{"type", kOneName}, {"value", encodeVersioned(one->value)}};
  // Made an array explicitly, because a default json is null and would stay null for a Many
  // without values.
  nlohmann::json values = nlohmann::json::array();
  for (const auto& value : std::get<Many>(v).values) values.push_back(encodeVersioned(value));
  return {{"type", kManyName}, {"values", std::move(values)}};
}

OneOrMany decodeOneOrMany(const nlohmann::json& json, bool ignore) {
  // Input that is not an object, or whose tag is absent or not a string, matches neither name
  // below and ends in the final throw.
  const auto tag = json.is_object() ? json.find("type") : json.end();
  const std::string name = tag != json.end() && tag->is_string() ? tag->get<std::string>() : "";
  nlohmann::json rest = json;
  // The tag is taken out of a copy, since the strict check would otherwise reject "type" as an
  // undeclared member.
  if (rest.is_object()) rest.erase("type");
  if (name == kOneName) {
    checkKeys(rest, {"value"}, kOneName, ignore);
    return One{decodeVersioned(rest.at("value"), ignore)};
  }
  if (name == kManyName) {
    checkKeys(rest, {"values"}, kManyName, ignore);
    Many many;
    for (const auto& item : rest.at("values")) many.values.push_back(decodeVersioned(item, ignore));
    return many;
  }
  throw quill::util::IllegalArgumentException("Serializer for subclass '" + name +
                                              "' is not found in the polymorphic scope of 'OneOrMany'");
}

}  // namespace

StorageKeyPtr StorageKey::of(std::string storage) { return std::make_shared<StorageKey>(std::move(storage)); }

bool StorageKey::Equals(const tendrildb::ValueObject& other) const {
  const auto* key = dynamic_cast<const StorageKey*>(&other);
  return key != nullptr && key->storage == storage;
}

int32_t StorageKey::Hash() const { return records::TextHash(storage); }
std::string StorageKey::Text() const { return "StorageKey(storage=" + storage + ")"; }
nlohmann::json StorageKey::toJson() const { return nlohmann::json{{"storage", storage}}; }

StorageKeyPtr StorageKey::fromJson(const nlohmann::json& json, bool ignoreUnknownKeys) {
  checkKeys(json, {"storage"}, "quill.kernel.StorageKey", ignoreUnknownKeys);
  return of(json.at("storage").get<std::string>());
}

// The attributes are created by calls on the Mixin base, which is complete by the time the members
// are initialized. The default is a function rather than a value, so each use of it draws a new
// random UID.
DurableMixin::DurableMixin()
    : Mixin("quill.kernel.DurableEntity", "quill.kernel"),
      Id(requiredValue<std::string>("uid", std::make_shared<UidTextSerializer>(), Indexing::UNIQUE,
                                    tendrildb::DefaultValue::of<std::string>([] { return UID::random().toString(); }))),
      StorageKeyAttr(optionalValue<StorageKeyPtr>("storageKey", std::make_shared<StorageKeySerializer>(), Indexing::INDEXED)) {}

const DurableMixin& Durable() {
  // Never deleted, so references to the mixin and its attributes stay valid until the process
  // ends.
  static const auto* mixin = new DurableMixin();
  return *mixin;
}

namespace {
// The caller's mixins follow in their given order. Duplicates are not removed, so a list that
// already names Durable would hold it twice.
std::vector<const tendrildb::Attributes*> withDurableFirst(const std::vector<const tendrildb::Attributes*>& mixins) {
  std::vector<const tendrildb::Attributes*> out{&Durable()};
  out.insert(out.end(), mixins.begin(), mixins.end());
  return out;
}
}  // namespace

DurableEntityType::DurableEntityType(std::string ident, std::string module, Reify reify,
                                     const std::vector<const tendrildb::Attributes*>& mixins)
    : EntityType(std::move(ident), std::move(module), std::move(reify), withDurableFirst(mixins)) {}

Attr AttrMigratingSerializer::addImplicitCascadeDeleteByFlag(const Attr& attr) {
  using S = tendrildb::Schema;
  // All three conditions must hold: an optional reference, a required plain value and an attribute
  // that already has the flag come back unchanged.
  if ((attr.schema & S::kRef) && (attr.schema & S::kRequired) && !(attr.schema & S::kCascadeDeleteBy)) {
    return attr.copy(attr.ident, attr.schema | S::kCascadeDeleteBy);
  }
  return attr;
}

Attr AttrMigratingSerializer::removeRedundantIndexedFlag(const Attr& attr) {
  using S = tendrildb::Schema;
  // Clears the indexed bit only beside unique; an attribute that is just indexed keeps it.
  if ((attr.schema & S::kUnique) && (attr.schema & S::kIndexed)) return attr.copy(attr.ident, attr.schema & ~S::kIndexed);
  return attr;
}

nlohmann::json AttrMigratingSerializer::serialize(const Attr& attr) { return {{"ident", attr.ident.str()}, {"schema", attr.schema}}; }

Attr AttrMigratingSerializer::deserialize(const nlohmann::json& json) {
  // The check is strict here even when the surrounding snapshot is decoded with ignoreUnknownKeys.
  checkKeys(json, {"ident", "schema"}, "Attr", false);
  Attr read{json.at("ident").get<std::string>(), json.at("schema").get<int32_t>()};
  return removeRedundantIndexedFlag(addImplicitCascadeDeleteByFlag(read));
}

void AttrMap::reserve(size_t entries) { entries_.reserve(entries); }

// Finds the key by a linear scan. Equality covers ident and schema, so one ident under two schemas
// makes two entries. During decoding the keys arrive already upgraded: stored keys that differ
// only by a redundant indexed bit beside unique become equal, and the later value replaces the
// earlier one in its place.
void AttrMap::put(Attr key, OneOrMany value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into the entry vector and is invalid after a put or reserve that reallocates
// it.
const OneOrMany* AttrMap::find(const Attr& key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

int32_t QuillHash(const AttrMap& m) {
  // The map hash: the sum of the entries' key hash xor value hash.
  uint32_t h = 0;
  // A sum does not depend on order, while map equality compares the entries in order: two maps
  // with the same entries in another order hash alike yet are unequal. The sum is unsigned so that
  // overflow wraps.
  for (const auto& [key, value] : m.entries()) {
    h += static_cast<uint32_t>(records::RecordHash(key) ^ std::visit([](const auto& v) { return records::RecordHash(v); }, value));
  }
  return static_cast<int32_t>(h);
}

void QuillText(std::string& out, const AttrMap& m) {
  out += "{";
  bool first = true;
  for (const auto& [key, value] : m.entries()) {
    if (!first) out += ", ";
    first = false;
    out += records::RecordText(key) + "=" + std::visit([](const auto& v) { return records::RecordText(v); }, value);
  }
  out += "}";
}

const DurableSnapshot& DurableSnapshot::empty() {
  static const DurableSnapshot snapshot;
  return snapshot;
}

nlohmann::json EncodeEntity(const DurableEntity& entity) {
  nlohmann::json attrs = nlohmann::json::array();
  for (const auto& [key, value] : entity.attrs.entries()) {
    // Each entry becomes a two-element array of key and value, because the key is itself an object
    // and JSON member names can only be strings.
    attrs.push_back(nlohmann::json::array({AttrMigratingSerializer::serialize(key), encodeOneOrMany(value)}));
  }
  return {{"uid", entity.uid.toString()}, {"attrs", std::move(attrs)}};
}

DurableEntity DecodeEntity(const nlohmann::json& json, bool ignoreUnknownKeys) {
  checkKeys(json, {"uid", "attrs"}, kEntityName, ignoreUnknownKeys);
  DurableEntity entity{UID::fromString(json.at("uid").get<std::string>()), {}};
  for (const auto& pair : json.at("attrs")) {
    // Checked before pair[0] and pair[1] are read, since indexing a const array past its end is
    // undefined.
    if (!pair.is_array() || pair.size() != 2) {
      throw quill::util::IllegalArgumentException("Expected a key and a value in attrs, got " + pair.dump());
    }
    entity.attrs.put(AttrMigratingSerializer::deserialize(pair[0]), decodeOneOrMany(pair[1], ignoreUnknownKeys));
  }
  return entity;
}

nlohmann::json EncodeSnapshot(const DurableSnapshot& snapshot) {
  nlohmann::json entities = nlohmann::json::array();
  for (const auto& e : snapshot.entities) entities.push_back(EncodeEntity(e));
  return {{"entities", std::move(entities)}};
}

DurableSnapshot DecodeSnapshot(const nlohmann::json& json, bool ignoreUnknownKeys) {
  checkKeys(json, {"entities"}, "quill.kernel.DurableSnapshot", ignoreUnknownKeys);
  DurableSnapshot snapshot;
  // Entities keep their stored order, and two with the same uid stay separate records.
  for (const auto& e : json.at("entities")) snapshot.entities.push_back(DecodeEntity(e, ignoreUnknownKeys));
  return snapshot;
}

}  // namespace quill::kernel
