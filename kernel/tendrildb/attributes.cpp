/*
 * Builds the attribute holders that describe a schema and turns entity builders into the pairs
 * that create an entity. A holder's constructor first merges its mixins' attributes, then each
 * declaration adds one more through addAttr, so a holder's entries and its ident index grow
 * together. The built-in holders are declared the same way and are reached through accessors that
 * construct them on first use. When an entity is created, buildAttributes runs the builder against
 * a recorder, then walks the type's entries to supply defaults and to refuse missing required
 * attributes.
 */
#include "kernel/tendrildb/attributes.h"

#include "kernel/base/errors.h"
#include "kernel/fastutil/open_hash_set.h"
#include "kernel/tendrildb/entity_access.h"
#include "kernel/tendrildb/impl/eid_gen.h"

namespace tendrildb {

namespace {

using quill::util::serialization::StringSerializer;

// The base constructor runs before the member initializers, so the entry list already exists when
// they declare attributes. Each reference binds to an attribute object that the base holds by
// shared pointer, so it stays valid when the entry list grows and relocates its elements.
class EntityMixinHolder final : public Mixin {
 public:
  EntityMixinHolder() : Mixin("Entity", "tendril") {}
  const RequiredAttr<std::shared_ptr<const EntityType>>& type = requiredRef<EntityType>("type");
  const OptionalAttr<std::shared_ptr<const ValueObject>>& entityObject =
      optionalTransient<std::shared_ptr<const ValueObject>>("entityObject");
  const OptionalAttr<std::string>& module = optionalValue<std::string>("module", StringSerializer(), Indexing::INDEXED);
};

class EntityTypeHolder final : public EntityType {
 public:
  // The base constructor refuses an empty reify function, so a type whose objects can't be made
  // from an id passes one that throws.
  EntityTypeHolder()
      : EntityType("tendrildb.EntityType", "tendril", [](EID) -> std::shared_ptr<const Entity> {
          throw quill::util::IllegalStateException(
              "Entity type can't be constructed given just EID. It has to be added to the db explicitly. Normally it "
              "happens when we're registering EntityType in ChangeScope.register and DbContext<Mut>.initAttribute");
        }) {}
  const RequiredAttr<std::string>& ident = requiredValue<std::string>("ident", StringSerializer(), Indexing::UNIQUE);
  const ManyAttr<std::shared_ptr<const EntityAttribute>>& possibleAttributes = manyRef<EntityAttribute>("possibleAttributes");
  const RequiredAttr<std::string>& name = requiredValue<std::string>("name", StringSerializer(), Indexing::INDEXED);
};

class AttributeTypeHolder final : public EntityType {
 public:
  AttributeTypeHolder()
      : EntityType("tendrildb.Attribute", "tendril", [](EID) -> std::shared_ptr<const Entity> {
          throw quill::util::NotImplementedError("An operation is not implemented: should not be called");
        }) {}
  const RequiredAttr<std::string>& ident = requiredValue<std::string>("ident", StringSerializer(), Indexing::UNIQUE);
};

// Built once and kept for the process: databases refer to them as entity objects.
const EntityMixinHolder& TheEntityMixin() {
  // Initialized on the first call, which is thread-safe and doesn't depend on the order of static
  // initializers across source files. The holder is never deleted, so references to it and its
  // attributes hold even during process exit.
  static const auto* holder = new EntityMixinHolder();
  return *holder;
}
const EntityTypeHolder& TheEntityTypeType() {
  static const auto* holder = new EntityTypeHolder();
  return *holder;
}
const AttributeTypeHolder& TheAttributeType() {
  static const auto* holder = new AttributeTypeHolder();
  return *holder;
}

std::string ListText(const std::vector<const Attributes*>& holders) {
  std::string out = "[";
  for (size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) out += ", ";
    out += holders[i]->holderText();
  }
  return out + "]";
}

class FunctionBuilder final : public EntityBuilder {
 public:
  explicit FunctionBuilder(std::function<void(Target&)> f) : f_(std::move(f)) {}
  void build(Target& target) const override { f_(target); }

 private:
  std::function<void(Target&)> f_;
};

}  // namespace

const Mixin& Entity::mixin() { return TheEntityMixin(); }
const RequiredAttr<std::shared_ptr<const EntityType>>& Entity::Type() { return TheEntityMixin().type; }
const OptionalAttr<std::shared_ptr<const ValueObject>>& Entity::EntityObject() { return TheEntityMixin().entityObject; }
const OptionalAttr<std::string>& Entity::Module() { return TheEntityMixin().module; }

const EntityType& EntityType::Type() { return TheEntityTypeType(); }
const RequiredAttr<std::string>& EntityType::Ident() { return TheEntityTypeType().ident; }
const ManyAttr<std::shared_ptr<const EntityAttribute>>& EntityType::PossibleAttributes() {
  return TheEntityTypeType().possibleAttributes;
}
const RequiredAttr<std::string>& EntityType::Name() { return TheEntityTypeType().name; }

const EntityType& EntityAttribute::Type() { return TheAttributeType(); }
const RequiredAttr<std::string>& EntityAttribute::Ident() { return TheAttributeType().ident; }

JsonElement::JsonElement(nlohmann::json json) : json_(std::move(json)) {}

Value JsonElement::of(nlohmann::json json) { return Value(Value::Object(std::make_shared<JsonElement>(std::move(json)))); }

std::string JsonElement::Text() const { return json_.dump(); }

bool JsonElement::Equals(const ValueObject& other) const {
  const auto* o = dynamic_cast<const JsonElement*>(&other);
  return o != nullptr && o->json_ == json_;
}

int32_t JsonElement::Hash() const {
  // Keeps the low 32 bits of the hash; going through the unsigned type makes the truncation
  // explicit before the sign is reinterpreted.
  return static_cast<int32_t>(static_cast<uint32_t>(std::hash<nlohmann::json>{}(json_)));
}

// Compares attribute ids, which include the schema, so one ident declared with two different
// schemas gives unequal attributes. Serializers and defaults play no part.
bool EntityAttribute::Equals(const ValueObject& other) const {
  const auto* o = dynamic_cast<const EntityAttribute*>(&other);
  return o != nullptr && o->attr_ == attr_;
}

std::string EntityAttribute::Text() const { return quill::records::RecordText(attr_); }

std::shared_ptr<const EntityBuilder> EntityBuilder::of(std::function<void(Target&)> build) {
  return std::make_shared<FunctionBuilder>(std::move(build));
}

Attributes::Attributes(std::string ns, std::string module, const std::vector<const Attributes*>& mixins)
    : ns_(std::move(ns)), module_(std::move(module)) {
  for (auto& entry : AttributesFuncs::merge(mixins)) {
    // The current size is the index the entry is about to take, and the ident must be copied here
    // before the next line moves the entry away. merge returns each ident once, so this always
    // inserts.
    byIdent_.emplace(entry.first, entries_.size());
    entries_.push_back(std::move(entry));
  }
}

// For example, "name" declared in the holder "tendrildb.EntityType" becomes
// "tendrildb.EntityType/name".
std::string Attributes::Ident(std::string_view name) const { return ns_ + "/" + std::string(name); }

std::vector<Attribute> Attributes::attrs() const {
  std::vector<Attribute> out;
  out.reserve(entries_.size());
  for (const auto& [ident, attribute] : entries_) out.push_back(attribute->attr());
  return out;
}

// Stricter than merge: redeclaring an ident that came from a mixin is refused even when the
// attribute id is the same. The attribute must not be null. The local reference to its ident stays
// valid after the pointer is moved, because the object itself doesn't move.
const EntityAttribute& Attributes::addAttr(std::shared_ptr<const EntityAttribute> attribute) {
  const std::string& ident = attribute->ident();
  if (byIdent_.contains(ident)) {
    throw quill::util::IllegalArgumentException("duplicate attr for ident " + ident + " in " + ns_);
  }
  byIdent_.emplace(ident, entries_.size());
  entries_.emplace_back(ident, std::move(attribute));
  return *entries_.back().second;
}

// A UNIQUE attribute sets only the unique flag, not the indexed one, since the two come from
// separate comparisons with a single enum value.
Schema Attributes::ValueSchema(Cardinality cardinality, Indexing flags, bool required) {
  return Schema(cardinality, false, flags == Indexing::INDEXED, flags == Indexing::UNIQUE, false, false, required);
}

// With no flags, a required reference such as the entity mixin's "type" still gets the
// cascade-delete-by flag, while an optional or many reference gets it only when asked. The indexed
// flag stays false for references.
Schema Attributes::RefSchema(Cardinality cardinality, std::initializer_list<RefFlags> flags, bool required) {
  auto has = [&flags](RefFlags f) { return std::find(flags.begin(), flags.end(), f) != flags.end(); };
  return Schema(cardinality, true, false, has(RefFlags::UNIQUE), has(RefFlags::CASCADE_DELETE),
                required || has(RefFlags::CASCADE_DELETE_BY), required);
}

Mixin::Mixin(std::string ident, std::string module, const std::vector<const Attributes*>& mixins)
    : Attributes(std::move(ident), std::move(module), mixins) {}

std::string Mixin::holderText() const { return "Mixin(" + ident() + ")"; }

EntityType::EntityType(std::string ident, std::string module, Reify reify, const std::vector<const Attributes*>& mixins)
    : Attributes(std::move(ident), std::move(module), mixins),
      reify_(std::move(reify)),
      eid_(impl::EidGen::memoizedEID(SchemaPart, this->ident())) {
  if (!reify_) throw quill::util::IllegalArgumentException("reify");
}

// Uses the aliasing constructor with an empty owner: the result points at this holder but neither
// owns nor deletes it, so the holder must outlive every such value. The cast selects the
// ValueObject base, whose address may differ from that of the whole object.
Value::Object EntityType::object() const {
  return Value::Object(std::shared_ptr<const void>(), static_cast<const ValueObject*>(this));
}

bool EntityType::Equals(const ValueObject& other) const {
  const auto* o = dynamic_cast<const EntityType*>(&other);
  return o != nullptr && o->eid_ == eid_;
}

std::string EntityType::Text() const { return "EntityType(" + ident() + ", " + std::to_string(eid_) + ")"; }

Attribute AttributesFuncs::attr(std::string_view ident, Schema schema) {
  return Attribute::Make(impl::EidGen::memoizedEID(SchemaPart, ident), schema);
}

// Keeps the order of first appearance. Holders with idents [x, y] and [y, z] give [x, y, z], with
// y at position 1 but pointing to the second holder's object, provided both ids for y are equal.
std::vector<Attributes::Entry> AttributesFuncs::merge(const std::vector<const Attributes*>& holders) {
  std::vector<Attributes::Entry> out;
  out.reserve(8);
  std::unordered_map<std::string, size_t> at;
  for (const Attributes* holder : holders) {
    for (const auto& [ident, attribute] : holder->entityAttributes()) {
      if (auto it = at.find(ident); it != at.end()) {
        if (out[it->second].second->attr() != attribute->attr()) {
          throw quill::util::IllegalArgumentException("duplicated attribute " + ident + " in " + ListText(holders));
        }
        out[it->second].second = attribute;  // the same attribute again: the later object stays
        continue;
      }
      at.emplace(ident, out.size());
      out.emplace_back(ident, attribute);
    }
  }
  return out;
}

// Pairs come out in the order the builder set them, followed by defaults in the type's declaration
// order. Setting an attribute twice leaves two pairs, as nothing here removes duplicates.
std::vector<AttributePair> EntityTypeFuncs::buildAttributes(const EntityType& type, const EntityBuilder& builder) {
  struct Recorder final : EntityBuilder::Target {
    std::vector<AttributePair> pairs;
    // The ids set by the builder, so that the pass over the type's attributes needn't search the
    // pairs.
    quill::fastutil::IntOpenHashSet set{16, 0.75f};

    void record(const EntityAttribute& attribute, const Value& value) {
      set.add(attribute.attr().attr);
      pairs.emplace_back(attribute.attr(), EntityAttributeFuncs::toIndexValue(attribute, value));
    }
    void setValue(const EntityAttribute& attribute, const Value& value) override { record(attribute, value); }
    void setOptionalValue(const EntityAttribute& attribute, const std::optional<Value>& value) override {
      // An absent value records nothing, so the attribute still counts as unset in the later pass.
      // An empty list in setManyValues has the same effect.
      if (value) record(attribute, *value);
    }
    void setManyValues(const EntityAttribute& attribute, const std::vector<Value>& values) override {
      for (const Value& v : values) record(attribute, v);
    }
  } recorder;
  recorder.pairs.reserve(10);
  builder.build(recorder);
  for (const auto& [ident, attribute] : type.entityAttributes()) {
    if (recorder.set.contains(attribute->attr().attr)) continue;
    // The default is tried before the required check, so a required attribute with a default never
    // fails. Building a "tendrildb.EntityType" with only its ident set skips possibleAttributes,
    // which is not required, and throws for "tendrildb.EntityType/name".
    if (attribute->defaultValue()) {
      recorder.pairs.emplace_back(attribute->attr(), attribute->defaultValue()->provide());
    } else if (attribute->attr().schema().required()) {
      throw TxValidationException("required attribute " + ident + " was not initialized");
    }
  }
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return; without it the vector would be copied.
  return std::move(recorder.pairs);
}

}  // namespace tendrildb
