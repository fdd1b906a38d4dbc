#pragma once
// Instructions: immutable values that, read against the current database, expand into elementary
// operations on facts (Op) and effects to run once those are applied. Expansion only reads; the
// mutable database applies the resulting Expansion.

#include "kernel/base/record.h"
#include "kernel/tendrildb/datom.h"
#include "kernel/tendrildb/entity.h"
#include "kernel/tendrildb/ids.h"
#include "kernel/tendrildb/value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

namespace tendrildb {

class DbContext;
class ChangeScope;

inline int32_t QuillHash(const ValueObject& v) { return v.Hash(); }
inline void QuillText(std::string& out, const ValueObject& v) { out += v.Text(); }
// Exact forms for object handles, which would otherwise convert to Value (refusing null).
inline int32_t QuillHash(const std::shared_ptr<const ValueObject>& v) { return v ? v->Hash() : 0; }
inline void QuillText(std::string& out, const std::shared_ptr<const ValueObject>& v) { out += v ? v->Text() : "null"; }

// A function compared, hashed and printed by identity.
template <class Sig>
struct Fn {
  std::shared_ptr<const std::function<Sig>> f;

  Fn() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Fn>)
  Fn(F&& g) : f(std::make_shared<const std::function<Sig>>(std::forward<F>(g))) {}  // NOLINT

  template <class... A>
  decltype(auto) operator()(A&&... a) const {
    return (*f)(std::forward<A>(a)...);
  }
  bool operator==(const Fn& other) const { return f == other.f; }
};
template <class Sig>
int32_t QuillHash(const Fn<Sig>& fn) {
  const auto bits = reinterpret_cast<uintptr_t>(fn.f.get());
  return static_cast<int32_t>(static_cast<uint32_t>(bits ^ (bits >> 32)));
}
template <class Sig>
void QuillText(std::string& out, const Fn<Sig>& fn) {
  out += "Function@" + std::to_string(reinterpret_cast<uintptr_t>(fn.f.get()));
}

namespace op {

// Adds the fact with the expansion's tx.
struct Assert {
  EID eid;
  Attribute attribute;
  Value value;
  bool operator==(const Assert&) const = default;
};
QUILL_RECORD(Assert, eid, attribute, value)

// Removes the fact.
struct Retract {
  EID eid;
  Attribute attribute;
  Value value;
  bool operator==(const Retract&) const = default;
};
QUILL_RECORD(Retract, eid, attribute, value)

// Adds the fact with its own tx.
struct AssertWithTX {
  EID eid;
  Attribute attribute;
  Value value;
  TX tx;
  bool operator==(const AssertWithTX&) const = default;
};
QUILL_RECORD(AssertWithTX, eid, attribute, value, tx)

}  // namespace op

using Op = std::variant<op::Assert, op::Retract, op::AssertWithTX>;

class Instruction;
using InstructionPtr = std::shared_ptr<const Instruction>;

struct InstructionEffect {
  InstructionPtr origin;
  Fn<void(DbContext&)> effect;
  bool operator==(const InstructionEffect& other) const;
};
QUILL_RECORD(InstructionEffect, origin, effect)

struct InstructionExpansion {
  std::vector<Op> ops;
  std::vector<InstructionEffect> effects;
  bool operator==(const InstructionExpansion&) const = default;
};
QUILL_RECORD(InstructionExpansion, ops, effects)

class Instruction {
 public:
  virtual ~Instruction() = default;
  // Reads the database through `context`; writes nothing.
  virtual InstructionExpansion expand(DbContext& context) const = 0;
  // The tx of the plain assertions of the applied expansion.
  virtual int64_t getSeed() const = 0;

  virtual bool equals(const Instruction& other) const = 0;
  virtual int32_t hashCode() const = 0;
  virtual std::string toString() const = 0;
};
inline int32_t QuillHash(const Instruction& i) { return i.hashCode(); }
inline void QuillText(std::string& out, const Instruction& i) { out += i.toString(); }
inline bool SameInstruction(const InstructionPtr& a, const InstructionPtr& b) {
  return a == b || (a && b && a->equals(*b));
}

// Equality, hash and text over the record's fields.
template <class Self>
class InstructionRecord : public Instruction {
 public:
  bool equals(const Instruction& other) const override;
  int32_t hashCode() const override;
  std::string toString() const override;
  // The fields of Self decide; the base holds none.
  bool operator==(const InstructionRecord&) const { return true; }
};

template <class Self>
bool InstructionRecord<Self>::equals(const Instruction& other) const {
  const auto* o = dynamic_cast<const Self*>(&other);
  return o != nullptr && *o == static_cast<const Self&>(*this);
}
template <class Self>
int32_t InstructionRecord<Self>::hashCode() const {
  return quill::records::RecordHash(static_cast<const Self&>(*this));
}
template <class Self>
std::string InstructionRecord<Self>::toString() const {
  return quill::records::RecordText(static_cast<const Self&>(*this));
}

// Kinds named by the shared-change layer; nothing here derives from them.
class EffectInstruction : public Instruction {};
class Remove : public Instruction {};

// A pair of an attribute and a value: prints "(a, v)", hashes a * 31 + v.
struct AttrValue {
  Attribute first;
  Value second;
  bool operator==(const AttrValue&) const = default;
};
inline int32_t QuillHash(const AttrValue& p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p.first.attr) * 31u + static_cast<uint32_t>(p.second.Hash()));
}
void QuillText(std::string& out, const AttrValue& p);

// Asserts one value; the entity (and a referenced entity) must exist.
struct Add final : InstructionRecord<Add> {
  EID eid;
  Attribute attribute;
  Value value;
  int64_t seed;
  Add(EID e, Attribute a, Value v, int64_t s) : eid(e), attribute(a), value(std::move(v)), seed(s) {}
  InstructionExpansion expand(DbContext& context) const override;
  int64_t getSeed() const override { return seed; }
  bool operator==(const Add&) const = default;
};
QUILL_RECORD(Add, eid, attribute, value, seed)

// Asserts many values, each as an Add would, all read against the same state: a bulk load is one
// instruction instead of one per value.
struct AddAll final : InstructionRecord<AddAll> {
  std::vector<EAV> values;
  int64_t seed;
  AddAll(std::vector<EAV> v, int64_t s) : values(std::move(v)), seed(s) {}
  InstructionExpansion expand(DbContext& context) const override;
  int64_t getSeed() const override { return seed; }
  bool operator==(const AddAll&) const = default;
};
QUILL_RECORD(AddAll, values, seed)

// Several instructions expanded against one state and applied as one expansion.
struct AtomicComposite final : InstructionRecord<AtomicComposite> {
  std::vector<InstructionPtr> instructions;
  int64_t seed;
  AtomicComposite(std::vector<InstructionPtr> i, int64_t s) : instructions(std::move(i)), seed(s) {}
  InstructionExpansion expand(DbContext& context) const override;
  int64_t getSeed() const override { return seed; }
  bool operator==(const AtomicComposite& other) const;
};
QUILL_RECORD(AtomicComposite, instructions, seed)

// Creates an entity of a type with its initial values.
struct CreateEntity final : InstructionRecord<CreateEntity> {
  EID eid;
  EID entityTypeEid;
  std::vector<AttrValue> attributes;
  int64_t seed;
  CreateEntity(EID e, EID t, std::vector<AttrValue> a, int64_t s)
      : eid(e), entityTypeEid(t), attributes(std::move(a)), seed(s) {}
  InstructionExpansion expand(DbContext& context) const override;
  int64_t getSeed() const override { return seed; }
  bool operator==(const CreateEntity&) const = default;
};
QUILL_RECORD(CreateEntity, eid, entityTypeEid, attributes, seed)

// Retracts every value of one attribute of one entity; a required attribute with a value is refused.
struct RetractAttribute final : InstructionRecord<RetractAttribute> {
  EID eid;
  Attribute attribute;
  int64_t seed;
  RetractAttribute(EID e, Attribute a, int64_t s) : eid(e), attribute(a), seed(s) {}
  InstructionExpansion expand(DbContext& context) const override;
  int64_t getSeed() const override { return seed; }
  bool operator==(const RetractAttribute&) const = default;
};
QUILL_RECORD(RetractAttribute, eid, attribute, seed)

// Retracts an entity, every fact referring to it, and what cascades from it inside its partition.
struct RetractEntityInPartition final : InstructionRecord<RetractEntityInPartition> {
  EID eid;
  int64_t seed;
  RetractEntityInPartition(EID e, int64_t s) : eid(e), seed(s) {}
  InstructionExpansion expand(DbContext& context) const override;
  int64_t getSeed() const override { return seed; }
  bool operator==(const RetractEntityInPartition&) const = default;
};
QUILL_RECORD(RetractEntityInPartition, eid, seed)

// Rewrites every stored value of an attribute through f, keeping each fact's tx; a value f fails on
// is replaced by a DeserializationProblem.
struct MapAttribute final : InstructionRecord<MapAttribute> {
  Attribute attr;
  Fn<Value(const Value&)> f;
  MapAttribute(Attribute a, Fn<Value(const Value&)> g) : attr(a), f(std::move(g)) {}
  InstructionExpansion expand(DbContext& context) const override;
  int64_t getSeed() const override { return 0; }
  bool operator==(const MapAttribute&) const = default;
};
QUILL_RECORD(MapAttribute, attr, f)

// Gives every entity of a type that has no entity object one, made by the type's reify.
struct ReifyEntities final : InstructionRecord<ReifyEntities> {
  EID entityTypeEID;
  int64_t seed;
  ReifyEntities(EID t, int64_t s) : entityTypeEID(t), seed(s) {}
  InstructionExpansion expand(DbContext& context) const override;
  int64_t getSeed() const override { return seed; }
  bool operator==(const ReifyEntities&) const = default;
};
QUILL_RECORD(ReifyEntities, entityTypeEID, seed)

// The kinds above are compiled once, in instructions.cpp.
extern template class InstructionRecord<Add>;
extern template class InstructionRecord<AddAll>;
extern template class InstructionRecord<AtomicComposite>;
extern template class InstructionRecord<CreateEntity>;
extern template class InstructionRecord<RetractAttribute>;
extern template class InstructionRecord<RetractEntityInPartition>;
extern template class InstructionRecord<MapAttribute>;
extern template class InstructionRecord<ReifyEntities>;

// What the mutable database applies.
struct Expansion {
  std::vector<Op> ops;
  TX tx;
  InstructionPtr instruction;
  // Absent when built by the mutable database; the shared-change layer puts its form here.
  std::shared_ptr<const ValueObject> sharedInstruction;
  std::vector<InstructionEffect> effects;

  bool operator==(const Expansion& other) const;
};
QUILL_RECORD(Expansion, ops, tx, instruction, sharedInstruction, effects)

// A value that stands in the database for a stored value that failed to decode.
class DeserializationProblem : public ValueObject {};

class DeserializationProblemException final : public DeserializationProblem {
 public:
  DeserializationProblemException(std::exception_ptr throwable, std::string message, Datom datom)
      : throwable_(std::move(throwable)), message_(std::move(message)), datom_(std::move(datom)) {}
  const std::exception_ptr& throwable() const { return throwable_; }
  // The message of `throwable`.
  const std::string& message() const { return message_; }
  const Datom& datom() const { return datom_; }
  std::string Text() const override;

 private:
  std::exception_ptr throwable_;
  std::string message_;
  Datom datom_;
};

// An entity that hears about its own retraction.
class RetractableEntity : public Entity {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void afterRetract(const ChangeScope& scope) const = 0;
  };
  // Called while the retraction is expanded; the callback runs after it is applied.
  virtual std::shared_ptr<const Callback> onRetract() const = 0;
};

struct MapAttributeFuncs {
  // The problems stored under the attributes, grouped by attribute in list order.
  static std::vector<std::shared_ptr<const DeserializationProblem>> deserializationProblems(
      DbContext& context, const std::vector<Attribute>& attributes);
};

}  // namespace tendrildb
