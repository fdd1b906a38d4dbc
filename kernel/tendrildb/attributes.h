#pragma once
// The schema as program code declares it: attribute holders (entity types and mixins), the attribute
// objects their declarations make, entity builders, and the built-in holders that describe every
// entity, entity type and attribute. Every holder and attribute is itself an entity of the database.
//
// Holders live for the whole process (they are static objects of the program); databases keep
// references to them as entity objects.
//
//   class PersonType : public EntityType {
//    public:
//     PersonType() : EntityType("app.Person", "app", [](EID e) { return std::make_shared<Person>(e); }) {}
//     const RequiredAttr<std::string>& name = requiredValue<std::string>("name", StringSerializer());
//   };

#include "kernel/util/serialization.h"
#include "kernel/tendrildb/entity.h"
#include "kernel/tendrildb/errors.h"
#include "kernel/tendrildb/ids.h"
#include "kernel/tendrildb/value.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tendrildb {

class Q;
class ChangeScope;

template <class T>
using Serializer = quill::util::serialization::Serializer<T>;

// Conversions between a typed value and the database's Value (the value form, not the index form:
// a reference attribute's entity stays an entity object here).
template <class T>
struct ValueCodec;

template <class T>
  requires(std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t> || std::is_same_v<T, bool> ||
           std::is_same_v<T, double> || std::is_same_v<T, std::string>)
struct ValueCodec<T> {
  static Value to(const T& v) { return Value(v); }
  static T from(const Value& v) {
    if (const T* held = v.Get<T>()) return *held;
    throw quill::util::TypeErrorException("value " + v.Text() + " is not of the attribute's type");
  }
};

template <class X>
struct ValueCodec<std::shared_ptr<const X>> {
  static Value to(const std::shared_ptr<const X>& v) {
    if (!v) throw quill::util::IllegalArgumentException("value");
    return Value(Value::Object(v));
  }
  static std::shared_ptr<const X> from(const Value& v) {
    if (const auto* object = v.Get<Value::Object>()) {
      if (auto typed = std::dynamic_pointer_cast<const X>(*object)) return typed;
    }
    throw quill::util::TypeErrorException("value " + v.Text() + " is not of the attribute's type");
  }
};

// A value read from storage before its attribute was declared: still in its serialized form.
class JsonElement final : public ValueObject {
 public:
  explicit JsonElement(nlohmann::json json);
  static Value of(nlohmann::json json);
  const nlohmann::json& json() const { return json_; }
  bool Equals(const ValueObject& other) const override;
  int32_t Hash() const override;
  std::string Text() const override;

 private:
  nlohmann::json json_;
};

// The serializer of an attribute's values, over Values.
class AttributeSerializer {
 public:
  virtual ~AttributeSerializer() = default;
  virtual nlohmann::json encode(const Value& value) const = 0;
  virtual Value decode(const nlohmann::json& json) const = 0;
};

template <class T>
class TypedAttributeSerializer final : public AttributeSerializer {
 public:
  explicit TypedAttributeSerializer(std::shared_ptr<const Serializer<T>> serializer) : serializer_(std::move(serializer)) {
    if (!serializer_) throw quill::util::IllegalArgumentException("serializer");
  }
  nlohmann::json encode(const Value& value) const override {
    nlohmann::json out;
    serializer_->Serialize(out, ValueCodec<T>::from(value));
    return out;
  }
  Value decode(const nlohmann::json& json) const override { return ValueCodec<T>::to(serializer_->Deserialize(json)); }
  const std::shared_ptr<const Serializer<T>>& serializer() const { return serializer_; }

 private:
  std::shared_ptr<const Serializer<T>> serializer_;
};

// Provides the value of a required attribute that a new entity was created without.
class DefaultValue {
 public:
  virtual ~DefaultValue() = default;
  virtual Value provide() const = 0;

  template <class T>
  static std::shared_ptr<const DefaultValue> of(std::function<T()> provide);
};

class EntityAttribute : public Entity {
 public:
  // The class of an attribute object, which selects its typed access.
  enum class Kind { Required, Optional, Many };

  EntityAttribute(Kind kind, std::string ident, Attribute attr, std::shared_ptr<const AttributeSerializer> serializer,
                  std::shared_ptr<const DefaultValue> defaultValue)
      : kind_(kind),
        ident_(std::move(ident)),
        attr_(attr),
        serializer_(std::move(serializer)),
        defaultValue_(std::move(defaultValue)) {}

  Kind kind() const { return kind_; }
  const std::string& ident() const { return ident_; }
  Attribute attr() const { return attr_; }
  EID eid() const override { return attr_.attr; }
  // Value attributes keep their serializer; references and transient attributes have none.
  const std::shared_ptr<const AttributeSerializer>& serializer() const { return serializer_; }
  const std::shared_ptr<const DefaultValue>& defaultValue() const { return defaultValue_; }

  bool Equals(const ValueObject& other) const override;
  int32_t Hash() const override { return attr_.attr; }
  // The text form of the attribute id.
  std::string Text() const override;

  // The entity type of attributes, "tendrildb.Attribute", and its attribute "tendrildb.Attribute/ident".
  static const EntityType& Type();
  static const RequiredAttr<std::string>& Ident();

 private:
  Kind kind_;
  std::string ident_;
  Attribute attr_;
  std::shared_ptr<const AttributeSerializer> serializer_;
  std::shared_ptr<const DefaultValue> defaultValue_;
};

// Value-level reads of the thread's current database (entity_access.cpp).
Value GetRequiredValue(const Entity& entity, const EntityAttribute& attribute);
std::optional<Value> GetOptionalValue(const Entity& entity, const EntityAttribute& attribute);
std::vector<Value> GetManyValues(const Entity& entity, const EntityAttribute& attribute);

// The typed attribute objects. getValue reads the thread's current database; the second argument (a
// property descriptor) is ignored.
template <class T>
class RequiredAttr final : public EntityAttribute {
 public:
  using ValueType = T;
  RequiredAttr(std::string ident, Attribute attr, std::shared_ptr<const AttributeSerializer> serializer,
               std::shared_ptr<const DefaultValue> defaultValue)
      : EntityAttribute(Kind::Required, std::move(ident), attr, std::move(serializer), std::move(defaultValue)) {}
  T getValue(const Entity& entity, const void* = nullptr) const {
    return ValueCodec<T>::from(GetRequiredValue(entity, *this));
  }
};

template <class T>
class OptionalAttr final : public EntityAttribute {
 public:
  using ValueType = T;
  OptionalAttr(std::string ident, Attribute attr, std::shared_ptr<const AttributeSerializer> serializer)
      : EntityAttribute(Kind::Optional, std::move(ident), attr, std::move(serializer), nullptr) {}
  std::optional<T> getValue(const Entity& entity, const void* = nullptr) const {
    auto v = GetOptionalValue(entity, *this);
    if (!v) return std::nullopt;
    return ValueCodec<T>::from(*v);
  }
};

template <class T>
class ManyAttr final : public EntityAttribute {
 public:
  using ValueType = T;
  ManyAttr(std::string ident, Attribute attr, std::shared_ptr<const AttributeSerializer> serializer)
      : EntityAttribute(Kind::Many, std::move(ident), attr, std::move(serializer), nullptr) {}
  std::vector<T> getValue(const Entity& entity, const void* = nullptr) const {
    std::vector<T> out;
    for (const Value& v : GetManyValues(entity, *this)) out.push_back(ValueCodec<T>::from(v));
    return out;
  }
};

// What an entity builder sets. The value-level operations take values in their value form; the typed
// ones convert first.
class EntityBuilderTarget {
 public:
  virtual ~EntityBuilderTarget() = default;
  virtual void setValue(const EntityAttribute& attribute, const Value& value) = 0;
  virtual void setOptionalValue(const EntityAttribute& attribute, const std::optional<Value>& value) = 0;
  virtual void setManyValues(const EntityAttribute& attribute, const std::vector<Value>& values) = 0;

  template <class T>
  void set(const RequiredAttr<T>& attribute, const std::type_identity_t<T>& value) {
    setValue(attribute, ValueCodec<T>::to(value));
  }
  template <class T>
  void set(const OptionalAttr<T>& attribute, const std::optional<std::type_identity_t<T>>& value) {
    setOptionalValue(attribute, value ? std::optional<Value>(ValueCodec<T>::to(*value)) : std::nullopt);
  }
  template <class T>
  void set(const ManyAttr<T>& attribute, const std::vector<std::type_identity_t<T>>& values) {
    std::vector<Value> out;
    for (const auto& v : values) out.push_back(ValueCodec<T>::to(v));
    setManyValues(attribute, out);
  }
};

class EntityBuilder {
 public:
  using Target = EntityBuilderTarget;
  virtual ~EntityBuilder() = default;
  virtual void build(Target& target) const = 0;

  // A builder that runs `build`.
  static std::shared_ptr<const EntityBuilder> of(std::function<void(Target&)> build);
};

using AttributePair = std::pair<Attribute, Value>;

// An entity type or a mixin: a namespace of attribute declarations.
class Attributes {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<const EntityAttribute>>;

  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  virtual ~Attributes() = default;

  const std::string& namespace_() const { return ns_; }
  const std::string& ident() const { return ns_; }
  const std::string& module() const { return module_; }
  // Every attribute of the holder, its mixins' first, in declaration order.
  const std::vector<Entry>& entityAttributes() const { return entries_; }
  std::vector<Attribute> attrs() const;
  virtual std::string holderText() const = 0;

  // Enters an attribute object under its ident; a second one under the same ident is refused.
  const EntityAttribute& addAttr(std::shared_ptr<const EntityAttribute> attribute);

  template <class T>
  const RequiredAttr<T>& requiredValue(std::string_view name, std::shared_ptr<const Serializer<T>> serializer,
                                       Indexing valueFlags = Indexing::NOT_INDEXED,
                                       std::shared_ptr<const DefaultValue> defaultValue = nullptr) {
    const auto ident = Ident(name);
    return Declare<RequiredAttr<T>>(ident, ValueSchema(Cardinality::One, valueFlags, true),
                                    std::make_shared<TypedAttributeSerializer<T>>(std::move(serializer)),
                                    std::move(defaultValue));
  }
  template <class T>
  const OptionalAttr<T>& optionalValue(std::string_view name, std::shared_ptr<const Serializer<T>> serializer,
                                       Indexing valueFlags = Indexing::NOT_INDEXED) {
    return Declare<OptionalAttr<T>>(Ident(name), ValueSchema(Cardinality::One, valueFlags, false),
                                    std::make_shared<TypedAttributeSerializer<T>>(std::move(serializer)));
  }
  template <class T>
  const ManyAttr<T>& manyValues(std::string_view name, std::shared_ptr<const Serializer<T>> serializer,
                                Indexing valueFlags = Indexing::NOT_INDEXED) {
    return Declare<ManyAttr<T>>(Ident(name), ValueSchema(Cardinality::Many, valueFlags, false),
                                std::make_shared<TypedAttributeSerializer<T>>(std::move(serializer)));
  }
  // A required reference always goes with the entity it refers to (cascadeDeleteBy).
  template <class E>
  const RequiredAttr<std::shared_ptr<const E>>& requiredRef(std::string_view name,
                                                            std::initializer_list<RefFlags> refFlags = {}) {
    return Declare<RequiredAttr<std::shared_ptr<const E>>>(Ident(name), RefSchema(Cardinality::One, refFlags, true),
                                                           nullptr, nullptr);
  }
  template <class E>
  const OptionalAttr<std::shared_ptr<const E>>& optionalRef(std::string_view name,
                                                            std::initializer_list<RefFlags> refFlags = {}) {
    return Declare<OptionalAttr<std::shared_ptr<const E>>>(Ident(name), RefSchema(Cardinality::One, refFlags, false),
                                                           nullptr);
  }
  template <class E>
  const ManyAttr<std::shared_ptr<const E>>& manyRef(std::string_view name, std::initializer_list<RefFlags> refFlags = {}) {
    return Declare<ManyAttr<std::shared_ptr<const E>>>(Ident(name), RefSchema(Cardinality::Many, refFlags, false),
                                                       nullptr);
  }
  template <class T>
  const RequiredAttr<T>& requiredTransient(std::string_view name, Indexing valueFlags = Indexing::NOT_INDEXED) {
    return Declare<RequiredAttr<T>>(Ident(name), ValueSchema(Cardinality::One, valueFlags, true), nullptr, nullptr);
  }
  template <class T>
  const OptionalAttr<T>& optionalTransient(std::string_view name, Indexing valueFlags = Indexing::NOT_INDEXED) {
    return Declare<OptionalAttr<T>>(Ident(name), ValueSchema(Cardinality::One, valueFlags, false), nullptr);
  }

 protected:
  Attributes(std::string ns, std::string module, const std::vector<const Attributes*>& mixins);

 private:
  std::string Ident(std::string_view name) const;
  static Schema ValueSchema(Cardinality cardinality, Indexing flags, bool required);
  static Schema RefSchema(Cardinality cardinality, std::initializer_list<RefFlags> flags, bool required);

  template <class A, class... Rest>
  const A& Declare(const std::string& ident, Schema schema, Rest&&... rest);

  std::string ns_;
  std::string module_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> byIdent_;
};

class Mixin : public Attributes {
 public:
  Mixin(std::string ident, std::string module, const std::vector<const Attributes*>& mixins = {});
  // "Mixin(<ident>)"
  std::string holderText() const override;
};

class EntityType : public Attributes, public Entity {
 public:
  using Reify = std::function<std::shared_ptr<const Entity>(EID)>;

  EntityType(std::string ident, std::string module, Reify reify, const std::vector<const Attributes*>& mixins = {});

  EID eid() const override { return eid_; }
  // Makes the entity object of an entity of this type that the database holds without one.
  std::shared_ptr<const Entity> reify(EID eid) const { return reify_(eid); }
  // This holder as a database value (holders live for the process).
  Value::Object object() const;

  bool Equals(const ValueObject& other) const override;
  int32_t Hash() const override { return eid_; }
  // "EntityType(<ident>, <eid>)"
  std::string Text() const override;
  std::string holderText() const override { return Text(); }

  // The entities of this type that have an entity object, in the thread's current database.
  std::vector<std::shared_ptr<const Entity>> all() const;
  std::shared_ptr<const Entity> single() const;
  std::shared_ptr<const Entity> singleOrNull() const;
  // Creates an entity of this type in the change of `scope`.
  std::shared_ptr<const Entity> new_(const ChangeScope& scope, const EntityBuilder& builder) const;
  std::shared_ptr<const Entity> new_(const ChangeScope& scope, std::function<void(EntityBuilder::Target&)> build) const;

  // The entity type of entity types, "tendrildb.EntityType", and its attributes.
  static const EntityType& Type();
  static const RequiredAttr<std::string>& Ident();
  static const ManyAttr<std::shared_ptr<const EntityAttribute>>& PossibleAttributes();
  static const RequiredAttr<std::string>& Name();

 private:
  Reify reify_;
  EID eid_;
};

// The reify function of an entity class made from its id alone.
template <class E>
EntityType::Reify ReifyAs() {
  return [](EID e) -> std::shared_ptr<const Entity> { return std::make_shared<E>(e); };
}

struct AttributesFuncs {
  // The id of an attribute: the memoized id of its ident with the schema in bits 20 to 26.
  static Attribute attr(std::string_view ident, Schema schema);
  // The attributes of the holders, by ident; one ident with two different ids is refused.
  static std::vector<Attributes::Entry> merge(const std::vector<const Attributes*>& holders);
  // Creates, in the change of `scope`, the attribute entities of the holder that the database lacks.
  static void registerAttributes(const ChangeScope& scope, const Attributes& holder);
};

struct EntityTypeFuncs {
  // The (attribute, index value) pairs that create an entity of `type`: the builder's, then defaults.
  static std::vector<AttributePair> buildAttributes(const EntityType& type, const EntityBuilder& builder);
};

template <class A, class... Rest>
const A& Attributes::Declare(const std::string& ident, Schema schema, Rest&&... rest) {
  auto attribute = std::make_shared<A>(ident, AttributesFuncs::attr(ident, schema), std::forward<Rest>(rest)...);
  return static_cast<const A&>(addAttr(std::move(attribute)));
}

template <class T>
std::shared_ptr<const DefaultValue> DefaultValue::of(std::function<T()> provide) {
  struct Impl final : DefaultValue {
    std::function<T()> f;
    explicit Impl(std::function<T()> g) : f(std::move(g)) {}
    Value provide() const override { return ValueCodec<T>::to(f()); }
  };
  return std::make_shared<Impl>(std::move(provide));
}

}  // namespace tendrildb
