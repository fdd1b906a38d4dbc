/*
 * Converts single attribute values between the database and their durable form. On the way out a
 * reference is resolved to a type ident or a UID, while a plain value is wrapped in a scalar whose
 * JSON may be computed only when somebody reads it. On the way back the attribute's serializer
 * decodes the JSON, and an attribute without one keeps the raw element. Because of the delayed
 * computation, comparing or encoding a scalar can run a serializer and raise its errors, whereas
 * printing it does not.
 */
#include "kernel/durable/durable_value.h"

#include "kernel/base/errors.h"
#include "kernel/tendrildb/attributes.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/db_util.h"

namespace quill::kernel {
namespace {

using tendrildb::DBUtilFuncs;
using tendrildb::EntitiesImplFuncs;

// Serves error messages, where an attribute without an ident prints as null instead of causing a
// second failure.
std::string displayAttributeOrNull(const tendrildb::Q& q, Attribute attribute) {
  return DBUtilFuncs::attributeIdent(q, attribute).value_or("null");
}

// The result refers into the object passed in, so that object must outlive it. The member's type
// is left for the caller to check.
const nlohmann::json& member(const nlohmann::json& object, const char* name, const char* serialName) {
  auto it = object.find(name);
  if (it == object.end()) {
    throw quill::util::IllegalArgumentException(std::string("Field '") + name + "' is required for type with serial name '" +
                                                serialName + "', but it was missing");
  }
  return *it;
}

}  // namespace

const nlohmann::json& LazyJson::get() const {
  // Once the flag is set, readers skip the lock. The acquire load pairs with the release store
  // below, so a reader that sees true also sees the finished value.
  if (ready_.load(std::memory_order_acquire)) return value_;
  std::lock_guard lock(mutex_);
  // Checked again because another thread may have finished while this one waited for the mutex;
  // the lock already gives the ordering, so a relaxed load is enough.
  if (!ready_.load(std::memory_order_relaxed)) {
    // If this throws, the flag stays false and the function is kept, which lets the next reader
    // retry. The function must not read the same element, since the mutex it runs under is not
    // recursive.
    value_ = compute_();
    // Releases what the function captured, such as the serializer and the database value.
    compute_ = nullptr;
    ready_.store(true, std::memory_order_release);
  }
  return value_;
}

std::string LazyJson::text() const {
  if (ready_.load(std::memory_order_acquire)) return value_.dump();
  return "Lazy value not initialized yet.";
}

SharedIdent::SharedIdent() {
  // Default idents share one text, so text_ is not null and str() can dereference it without a
  // check.
  static const auto empty = std::make_shared<const std::string>();
  text_ = empty;
}
int32_t QuillHash(const SharedIdent& ident) { return records::TextHash(ident.str()); }
void QuillText(std::string& out, const SharedIdent& ident) { out += ident.str(); }

Scalar::Scalar(std::function<nlohmann::json()> compute) : lazyJson_(std::make_shared<LazyJson>(std::move(compute))) {}

Scalar Scalar::shared(nlohmann::json json) {
  Scalar out;
  // The in-place json_ stays null and is not consulted, because json() prefers lazyJson_ when it
  // is set. The element is ready from the start, so text() shows it at once.
  out.lazyJson_ = std::make_shared<LazyJson>(std::move(json));
  return out;
}

std::string Scalar::text() const { return lazyJson_ ? lazyJson_->text() : json_.dump(); }

// Forces both sides, so a comparison can throw when a pending serializer fails.
bool Scalar::operator==(const Scalar& other) const { return json() == other.json(); }

int32_t QuillHash(const Scalar& s) { return records::TextHash(s.json().dump()); }
void QuillText(std::string& out, const Scalar& s) { out += "Scalar(lazyJson=" + s.text() + ")"; }

std::string ToString(const DurableDbValue& value) {
  std::string out;
  std::visit(
      [&](const auto& v) {
        // Scalar has its own text function rather than a QUILL_RECORD declaration, and that
        // function leaves a pending computation alone.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Scalar>) {
          QuillText(out, v);
        } else {
          out += records::RecordText(v);
        }
      },
      value);
  return out;
}

nlohmann::json EncodeDurableDbValue(const DurableDbValue& value) {
  if (const auto* ref = std::get_if<EntityRef>(&value)) return {{"type", "ref"}, {"entityId", ref->entityId.toString()}};
  if (const auto* type = std::get_if<EntityTypeRef>(&value)) return {{"type", "type"}, {"ident", type->ident.str()}};
  return {{"type", "scalar"}, {"json", std::get<Scalar>(value).json()}};
}

DurableDbValue DecodeDurableDbValue(const nlohmann::json& json) {
  if (!json.is_object()) throw quill::util::IllegalArgumentException("Expected a DurableDbValue object, got " + json.dump());
  const auto tag = json.find("type");
  if (tag == json.end() || !tag->is_string()) {
    throw quill::util::IllegalArgumentException("Class discriminator 'type' missing for quill.kernel.DurableDbValue");
  }
  const auto& name = tag->get_ref<const std::string&>();
  if (name == "ref") {
    const auto& id = member(json, "entityId", "ref");
    if (!id.is_string()) throw quill::util::IllegalArgumentException("entityId must be a string, got " + id.dump());
    return EntityRef{UID::fromString(id.get_ref<const std::string&>())};
  }
  if (name == "type") {
    const auto& ident = member(json, "ident", "type");
    if (!ident.is_string()) throw quill::util::IllegalArgumentException("ident must be a string, got " + ident.dump());
    return EntityTypeRef{ident.get<std::string>()};
  }
  if (name == "scalar") return Scalar(member(json, "json", "scalar"));
  throw quill::util::IllegalArgumentException("Serializer for subclass '" + name +
                                              "' is not found in the polymorphic scope of 'quill.kernel.DurableDbValue'");
}

Scalar DbSerializationFuncs::serializeScalar(const tendrildb::Q& q, Attribute attribute, const Value& value) {
  if (const auto* object = value.Get<Value::Object>()) {
    // A value that is already a JSON element needs no serializer. This mirrors deserializeWith,
    // which produces such elements for attributes without one, so they can be written out again.
    if (const auto* element = dynamic_cast<const tendrildb::JsonElement*>(object->get())) return Scalar(element->json());
  }
  // Looked up now rather than inside the function, so a missing serializer fails at this call. The
  // function holds the serializer and the value but not q, and may therefore run after q is gone.
  auto serializer = requireSerializer(q, attribute);
  return Scalar([serializer, value] { return serializer->encode(value); });
}

std::shared_ptr<const tendrildb::AttributeSerializer> DbSerializationFuncs::requireSerializer(const tendrildb::Q& q,
                                                                                              Attribute attribute) {
  auto serializer = EntitiesImplFuncs::attributeSerializer(q, attribute);
  if (!serializer) {
    throw quill::util::IllegalArgumentException("serializer not found for " + displayAttributeOrNull(q, attribute));
  }
  return serializer;
}

Value DbSerializationFuncs::deserialize(const tendrildb::Q& q, Attribute attribute, const nlohmann::json& v) {
  return deserializeWith(q, attribute, EntitiesImplFuncs::attributeSerializer(q, attribute), v);
}

Value DbSerializationFuncs::deserializeWith(const tendrildb::Q& q, Attribute attribute,
                                            const std::shared_ptr<const tendrildb::AttributeSerializer>& serializer,
                                            const nlohmann::json& v) {
  if (!serializer) return tendrildb::JsonElement::of(v);
  // Values are never null here: a serializer that would give null for the JSON null refuses it instead.
  try {
    return serializer->decode(v);
  } catch (const quill::util::IllegalArgumentException&) {
    // A failure on real data is passed on unchanged. A failure on JSON null falls through to the
    // throw below, which names the attribute; a serializer that accepts null returns normally
    // above.
    if (!v.is_null()) throw;
  } catch (const nlohmann::json::exception&) {
    if (!v.is_null()) throw;
  }
  throw quill::util::IllegalArgumentException("got null after deserializing value " + v.dump() + " of attribute " +
                                              displayAttributeOrNull(q, attribute));
}

// Picks the durable form by the attribute's schema first and by the target second. Only a
// reference attribute has its value read as an entity id.
DurableDbValue DbSerializationFuncs::encodeDbValue(const tendrildb::Q& q, Attribute uidAttribute, Attribute attribute,
                                                   const Value& v) {
  if (!attribute.schema().isRef()) return serializeScalar(q, attribute, v);
  const EID target = v.Int();
  // Tested before the uid, so a reference to an entity type is written by its ident and needs no
  // uid.
  if (auto ident = DBUtilFuncs::getOne(q, target, tendrildb::builtin::EntityTypeIdentAttr())) {
    return EntityTypeRef{ident->Get<std::string>() ? *ident->Get<std::string>() : ident->Text()};
  }
  auto uid = DBUtilFuncs::getOne(q, target, uidAttribute);
  // A target without a text uid could not be found again from the snapshot, so encoding stops
  // here.
  if (!uid || !uid->Get<std::string>()) {
    throw quill::util::IllegalArgumentException(DBUtilFuncs::displayEntity(q, target) + " has no uid while serializing " +
                                                displayAttributeOrNull(q, attribute));
  }
  return EntityRef{UID::fromString(*uid->Get<std::string>())};
}

std::optional<UID> DbSerializationFuncs::sharedId(const tendrildb::Q& q, EID eid, Attribute uidAttribute) {
  // Other partitions return before any lookup. Within partition 2 a missing uid throws, so an
  // empty result means only that the entity lies elsewhere.
  if (tendrildb::PartitionOf(eid) != 2) return std::nullopt;
  auto uid = DBUtilFuncs::getOne(q, eid, uidAttribute);
  if (!uid || !uid->Get<std::string>()) {
    throw quill::util::IllegalArgumentException(DBUtilFuncs::displayEntity(q, eid) + " is in shared partition but has no UID");
  }
  return UID::fromString(*uid->Get<std::string>());
}

}  // namespace quill::kernel
