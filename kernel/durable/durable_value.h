#pragma once
// Durable values: the form in which one attribute value leaves the database and comes back. A
// reference travels as the target's UID, a reference to an entity type as the type's ident, and any
// other value as the JSON that the attribute's serializer gives for it.

#include "kernel/base/record.h"
#include "kernel/util/uid.h"
#include "kernel/tendrildb/q.h"
#include "kernel/tendrildb/value.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tendrildb {
class AttributeSerializer;
}

namespace quill::kernel {

using quill::util::UID;
using tendrildb::Attribute;
using tendrildb::EID;
using tendrildb::Value;

struct EntityRef {
  UID entityId;
  bool operator==(const EntityRef&) const = default;
};
QUILL_RECORD(EntityRef, entityId)

// An ident shared by every copy: a snapshot names the same few attributes and types in each of its
// entities, and a copy then costs a count instead of a new text. Reads and compares as its text.
class SharedIdent {
 public:
  SharedIdent();
  SharedIdent(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}  // NOLINT
  SharedIdent(const char* text) : SharedIdent(std::string(text)) {}                                // NOLINT
  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }  // NOLINT
  operator std::string_view() const { return *text_; }    // NOLINT
  bool operator==(const SharedIdent& other) const { return text_ == other.text_ || *text_ == *other.text_; }
  bool operator==(const std::string& other) const { return *text_ == other; }
  bool operator==(std::string_view other) const { return *text_ == other; }
  bool operator==(const char* other) const { return *text_ == other; }
  friend std::string operator+(const SharedIdent& a, std::string_view b) { return std::string(a.str()).append(b); }
  friend std::string operator+(std::string_view a, const SharedIdent& b) { return std::string(a).append(b.str()); }

 private:
  std::shared_ptr<const std::string> text_;
};
int32_t QuillHash(const SharedIdent& ident);
void QuillText(std::string& out, const SharedIdent& ident);

struct EntityTypeRef {
  SharedIdent ident;
  bool operator==(const EntityTypeRef&) const = default;
};
QUILL_RECORD(EntityTypeRef, ident)

// A JSON element computed at most once, on first access; safe for concurrent first readers. A
// failed computation is raised to the reader and tried again by the next one.
class LazyJson {
 public:
  explicit LazyJson(nlohmann::json value) : value_(std::move(value)), ready_(true) {}
  explicit LazyJson(std::function<nlohmann::json()> compute) : compute_(std::move(compute)) {}
  const nlohmann::json& get() const;
  // The element when computed, else "Lazy value not initialized yet."; never computes.
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  mutable std::function<nlohmann::json()> compute_;
  mutable nlohmann::json value_;
  mutable std::atomic<bool> ready_{false};
};

// A value's JSON element: held in place when it is known, or computed on first read and shared by
// every copy.
class Scalar {
 public:
  explicit Scalar(nlohmann::json json) : json_(std::move(json)) {}
  explicit Scalar(std::function<nlohmann::json()> compute);
  // The element shared by every copy, for a value that many records hold.
  static Scalar shared(nlohmann::json json);
  const nlohmann::json& json() const { return lazyJson_ ? lazyJson_->get() : json_; }
  // The element's text when known, else "Lazy value not initialized yet."; never computes.
  std::string text() const;
  // Equal when the JSON elements are equal (both are computed).
  bool operator==(const Scalar& other) const;

 private:
  Scalar() = default;
  nlohmann::json json_;
  std::shared_ptr<const LazyJson> lazyJson_;
};
int32_t QuillHash(const Scalar& s);
// "Scalar(lazyJson=...)", without forcing the computation.
void QuillText(std::string& out, const Scalar& s);

using DurableDbValue = std::variant<EntityRef, EntityTypeRef, Scalar>;
std::string ToString(const DurableDbValue& value);

// The tagged JSON form under the tag key "type": {"type":"ref","entityId":..}, {"type":"type",
// "ident":..}, {"type":"scalar","json":..}. Decoding fails on an unknown tag or a missing field.
nlohmann::json EncodeDurableDbValue(const DurableDbValue& value);
DurableDbValue DecodeDurableDbValue(const nlohmann::json& json);

struct DbSerializationFuncs {
  // A JSON element stays as it is; any other value is encoded on first read of the scalar's json.
  static Scalar serializeScalar(const tendrildb::Q& q, Attribute attribute, const Value& value);
  // The attribute's serializer; "serializer not found for <ident>" when it has none.
  static std::shared_ptr<const tendrildb::AttributeSerializer> requireSerializer(const tendrildb::Q& q,
                                                                                  Attribute attribute);
  // The database value of a JSON element: the element itself for an attribute without serializer.
  static Value deserialize(const tendrildb::Q& q, Attribute attribute, const nlohmann::json& v);
  // The same with the attribute's serializer (or null) already looked up, for many values of one attribute.
  static Value deserializeWith(const tendrildb::Q& q, Attribute attribute,
                               const std::shared_ptr<const tendrildb::AttributeSerializer>& serializer,
                               const nlohmann::json& v);
  static DurableDbValue encodeDbValue(const tendrildb::Q& q, Attribute uidAttribute, Attribute attribute,
                                      const Value& v);
  // The UID of an entity of the shared partition 2; none for other partitions.
  static std::optional<UID> sharedId(const tendrildb::Q& q, EID eid, Attribute uidAttribute);
};

}  // namespace quill::kernel
