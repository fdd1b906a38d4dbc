/*
 * Turns instructions into the primitive operations that carry them out. Each expand reads the
 * database state from the context, checks what the operations rely on, and returns assertions and
 * retractions without applying them; work for after the change is returned beside them as effects.
 * Because nothing is applied during an expansion, its lookups all see the state from before the
 * instruction. The helpers at the top share the existence checks and the making of entity objects,
 * and the functions at the end build creation instructions for schema entities and collect the
 * problems that mapping an attribute left behind.
 */
#include "kernel/tendrildb/instructions.h"

#include "kernel/base/errors.h"
#include "kernel/fastutil/array_list.h"
#include "kernel/fastutil/open_hash_set.h"
#include "kernel/tendrildb/attributes.h"
#include "kernel/tendrildb/change.h"
#include "kernel/tendrildb/create_entities.h"
#include "kernel/tendrildb/db_context.h"
#include "kernel/tendrildb/db_util.h"
#include "kernel/tendrildb/errors.h"
#include "kernel/tendrildb/impl/eid_gen.h"
#include "kernel/radixTrie/radix_trie.h"

#include <algorithm>
#include <array>
#include <climits>
#include <unordered_map>

namespace tendrildb {

namespace {

// The attribute's ident, or "null" when it has none.
std::string IdentOrNull(const Q& q, Attribute attribute) { return DBUtilFuncs::attributeIdent(q, attribute).value_or("null"); }

// A reference attribute stores the id of its target as an integer value, so any other kind of
// value is refused here before it can be used as an id.
EID ReferencedId(const Value& value, Attribute attribute) {
  if (auto id = value.AsInt()) return *id;
  throw quill::util::TypeErrorException("value " + value.Text() + " of reference attribute " +
                                        quill::records::RecordText(attribute) + " is not an entity id");
}

std::optional<Value> EntityObjectOf(const Q& q, EID eid) {
  return DBUtilFuncs::getOne(q, eid, Entity::EntityObject().attr());
}

// The entity type held as the object of a type entity; anything else is a type error.
const EntityType& AsEntityType(const Value& object, EID type) {
  // A value that is no object and an object of another class both end up as a null pointer and
  // share one error. The reference returned points into the object held by the value, so the value
  // has to outlive it.
  const auto* held = object.Get<Value::Object>();
  const auto* entityType = held ? dynamic_cast<const EntityType*>(held->get()) : nullptr;
  if (entityType == nullptr) {
    throw quill::util::TypeErrorException("the object " + object.Text() + " of type entity " + std::to_string(type) +
                                          " is not an entity type");
  }
  return *entityType;
}

// A null from reify is turned into an error, so that no value with an empty object is ever
// asserted.
Value Reified(const EntityType& type, EID eid) {
  auto object = type.reify(eid);
  if (!object) throw quill::util::TypeErrorException("reify of " + type.ident() + " made no object for " + std::to_string(eid));
  return Value(Value::Object(std::move(object)));
}

// Entities an expansion found to exist, by the low bits of their ids: an expansion reads one state, so
// an entity found stays found, and the many references to the same few entities are checked once each.
class FoundEntities {
 public:
  // Slots left at zero would make entity 0 pass as found without a check.
  FoundEntities() { slots_.fill(kNone); }
  void assertExists(const Q& q, EID eid, std::optional<Attribute> attribute, std::optional<Attribute> referenceAttribute) {
    // Ids 5 and 261 share slot 5, so each pushes the other out; that costs a repeated check but
    // never a wrong answer. The unsigned cast keeps the place in range for negative ids: -1 goes
    // to slot 255.
    int64_t& slot = slots_[static_cast<uint32_t>(eid) % slots_.size()];
    if (slot == eid) return;
    q.assertEntityExists(eid, attribute, referenceAttribute);
    // Reached only when the check did not throw, so a missing entity is never remembered as found.
    slot = eid;
  }

 private:
  static constexpr int64_t kNone = INT64_MIN;  // no entity id
  std::array<int64_t, 256> slots_;
};

// Checks that `eid` exists, unless `found` (an expansion's entities checked so far, when it has many
// values) holds it already.
void AssertExists(const Q& q, FoundEntities* found, EID eid, std::optional<Attribute> attribute,
                  std::optional<Attribute> referenceAttribute) {
  if (found) {
    found->assertExists(q, eid, attribute, referenceAttribute);
  } else {
    q.assertEntityExists(eid, attribute, referenceAttribute);
  }
}

// The assertion of a value, once its entity and, for a reference, the referenced entity are known to exist.
op::Assert CheckedAssert(const QPtr& q, EID eid, const Attribute& attribute, const Value& value,
                         FoundEntities* found = nullptr) {
  // The entity is checked before its target, so if both are missing the error is about the entity.
  // The attribute is passed in a different position in each call, which tells the check whether it
  // failed for the entity itself or for a reference.
  AssertExists(*q, found, eid, attribute, std::nullopt);
  if (attribute.schema().isRef()) AssertExists(*q, found, ReferencedId(value, attribute), std::nullopt, attribute);
  return op::Assert{eid, attribute, value};
}

}  // namespace

template class InstructionRecord<Add>;
template class InstructionRecord<AddAll>;
template class InstructionRecord<AtomicComposite>;
template class InstructionRecord<CreateEntity>;
template class InstructionRecord<RetractAttribute>;
template class InstructionRecord<RetractEntityInPartition>;
template class InstructionRecord<MapAttribute>;
template class InstructionRecord<ReifyEntities>;

void QuillText(std::string& out, const AttrValue& p) {
  out += "(" + quill::records::RecordText(p.first) + ", " + p.second.Text() + ")";
}

std::string DeserializationProblemException::Text() const {
  return "Exception(throwable=" + message_ + ", datom=" + ToString(datom_) + ")";
}

// Origins are compared as instructions, so two effects can be equal without sharing one origin
// object.
bool InstructionEffect::operator==(const InstructionEffect& other) const {
  return SameInstruction(origin, other.origin) && effect == other.effect;
}

bool AtomicComposite::operator==(const AtomicComposite& other) const {
  // The sizes have to agree before the loop, which uses one index for both lists. The members are
  // compared in order, so the same instructions in another order make a different composite.
  if (seed != other.seed || instructions.size() != other.instructions.size()) return false;
  for (size_t i = 0; i < instructions.size(); ++i) {
    if (!SameInstruction(instructions[i], other.instructions[i])) return false;
  }
  return true;
}

bool Expansion::operator==(const Expansion& other) const {
  // Two null pointers are equal through the first test, and a null never equals a set one; Equals
  // is called only when both are set.
  const bool sameShared = sharedInstruction == other.sharedInstruction ||
                          (sharedInstruction && other.sharedInstruction && sharedInstruction->Equals(*other.sharedInstruction));
  return ops == other.ops && tx == other.tx && SameInstruction(instruction, other.instruction) && sameShared &&
         effects == other.effects;
}

InstructionExpansion Add::expand(DbContext& context) const {
  return InstructionExpansion{{CheckedAssert(context.impl(), eid, attribute, value)}, {}};
}

namespace {

// From this many values on, the entities an AddAll names are checked together.
constexpr size_t kCheckedTogether = 4096;

// Whether every entity the values name, and every entity they refer to, exists: each checked once, in
// the order the entity tries hold them, so that neighbours share the walk down to them. Many values of
// one attribute name as many entities, and checked where they lie each look-up would walk the tries
// anew. False for a value that refers to no id, or an entity that is missing.
bool AllEntitiesExist(const Q& q, const std::vector<EAV>& values) {
  std::vector<uint64_t> words;  // the trie order above; SortWords sorts by it
  words.reserve(values.size() * 2);
  const auto add = [&words](EID eid) { words.push_back(uint64_t{quill::radixTrie::detail::TrieOrder(eid)} << 32); };
  for (const EAV& v : values) {
    // Duplicates are welcome here, as one entity may own many values and be the target of many
    // references; they are dropped after the sort.
    add(v.eid);
    if (!v.attr.schema().isRef()) continue;
    const auto target = v.value.AsInt();
    if (!target) return false;
    add(*target);
  }
  quill::radixTrie::detail::SortWords(words);
  // std::unique drops only neighbours, so it relies on the sort just before it.
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::vector<EID> eids;
  eids.reserve(words.size());
  for (const uint64_t w : words) eids.push_back(static_cast<EID>(static_cast<uint32_t>(w >> 32)));
  try {
    return q.entitiesExist(eids);
  } catch (const Error&) {
    return false;  // checked again value by value, which fails on the first value in order
  }
}

}  // namespace

InstructionExpansion AddAll::expand(DbContext& context) const {
  const QPtr q = context.impl();
  InstructionExpansion out;
  out.ops.reserve(values.size());
  // A failed group check is not an error yet. Control falls through to the loop below, which
  // repeats the checks in value order and so reports the first bad value. Nothing has been added
  // to the operations by then, and both ways produce the same assertions in the same order.
  if (values.size() >= kCheckedTogether && AllEntitiesExist(*q, values)) {
    for (const EAV& v : values) out.ops.push_back(op::Assert{v.eid, v.attr, v.value});
    return out;
  }
  FoundEntities found;  // values of one entity, and references to one entity, are checked once
  for (const EAV& v : values) out.ops.push_back(CheckedAssert(q, v.eid, v.attr, v.value, &found));
  return out;
}

namespace {

// The operations that create one entity; typeObject(type) gives the object of its type entity, if any.
template <class TypeObject>
void AppendCreation(const QPtr& q, EID eid, EID entityTypeEid, const std::vector<AttrValue>& attributes,
                    TypeObject&& typeObject, std::vector<Op>& ops) {
  // The new entity is not checked for existence, since it normally comes into being through this
  // very assertion.
  ops.push_back(op::Assert{eid, Entity::Type().attr(), Value(entityTypeEid)});
  // Type entities and attribute entities get no object at this point, and an entity that already
  // has one in the current state keeps it. For the others a missing type object is no error: the
  // entity is created without an object.
  if (entityTypeEid != EntityType::Type().eid() && entityTypeEid != EntityAttribute::Type().eid() &&
      !EntityObjectOf(*q, eid)) {
    if (const std::optional<Value>& type = typeObject(entityTypeEid)) {
      ops.push_back(op::Assert{eid, Entity::EntityObject().attr(), Reified(AsEntityType(*type, entityTypeEid), eid)});
    }
  }
  for (const auto& [a, v] : attributes) {
    // The target is looked up in the state before the expansion, so an entity that is only being
    // created by the same instruction does not count as existing.
    if (a.schema().isRef()) q->assertEntityExists(ReferencedId(v, a), std::nullopt, a);
    ops.push_back(op::Assert{eid, a, v});
  }
}

}  // namespace

InstructionExpansion CreateEntity::expand(DbContext& context) const {
  const QPtr q = context.impl();
  InstructionExpansion out;
  std::optional<Value> object;
  AppendCreation(q, eid, entityTypeEid, attributes, [&](EID type) -> const std::optional<Value>& {
    // The assignment yields a reference to the local above, which outlives the call; returning the
    // looked-up value itself would leave a dangling reference.
    return object = EntityObjectOf(*q, type);
  }, out.ops);
  return out;
}

InstructionExpansion CreateEntities::expand(DbContext& context) const {
  const QPtr q = context.impl();
  InstructionExpansion out;
  // A first guess for the capacity: a creation gives one operation for the type, at most one for
  // the object and one for each attribute, so an entity with an object and one attribute needs
  // exactly 3.
  out.ops.reserve(entities.size() * 3);
  // A type's object, read once: every creation reads the same state.
  std::unordered_map<EID, std::optional<Value>> objects;
  auto objectOf = [&](EID type) -> const std::optional<Value>& {
    // References into an unordered_map survive its growth, so the result may be returned by
    // reference. A type without an object is remembered as empty and is not read again.
    auto [it, fresh] = objects.try_emplace(type);
    if (fresh) it->second = EntityObjectOf(*q, type);
    return it->second;
  };
  for (const NewEntity& e : entities) AppendCreation(q, e.eid, e.entityTypeEid, e.attributes, objectOf, out.ops);
  return out;
}

InstructionExpansion RetractAttribute::expand(DbContext& context) const {
  const QPtr q = context.impl();
  InstructionExpansion out;
  // An entity that holds nothing for the attribute gives an empty expansion. A required attribute
  // throws at its first datom, and the operations gathered so far are lost with the local result.
  for (const Datom& d : q->query(query::GetMany{eid, attribute})) {
    if (d.attr.schema().required()) {
      throw TxValidationException("Retract required attribute " + IdentOrNull(*q, attribute) + " of " + std::to_string(eid));
    }
    out.ops.push_back(op::Retract{eid, attribute, d.value});
  }
  return out;
}

InstructionExpansion AtomicComposite::expand(DbContext& context) const {
  InstructionExpansion out;
  // Members are expanded one after another against the same context, and their operations are not
  // applied in between. A later member therefore cannot rely on an entity that an earlier one
  // creates, but the order of the operations follows the order of the members.
  for (const auto& member : instructions) {
    auto e = member->expand(context);
    out.ops.insert(out.ops.end(), std::make_move_iterator(e.ops.begin()), std::make_move_iterator(e.ops.end()));
    out.effects.insert(out.effects.end(), std::make_move_iterator(e.effects.begin()),
                       std::make_move_iterator(e.effects.end()));
  }
  return out;
}

// Walks the graph of entities that have to go together, using a stack instead of recursion so that
// long chains do not use up the call stack. It stays within the partition of the starting entity,
// although references to the retracted entities are removed wherever they are.
InstructionExpansion RetractEntityInPartition::expand(DbContext& context) const {
  const QPtr q = context.impl();
  const int32_t p = PartitionOf(eid);
  quill::fastutil::IntOpenHashSet visited(16, 0.75f);
  quill::fastutil::IntArrayList stack;
  stack.add(eid);
  InstructionExpansion out;
  while (!stack.isEmpty()) {
    const EID x = stack.removeAt(stack.size() - 1);
    // An entity can be pushed several times before it is handled, and cycles are possible. If 1
    // cascades to 2 and 2 back to 1, then 1 is pushed again by 2, popped, found visited and
    // skipped, which ends the walk.
    if (!visited.add(x)) continue;
    for (const Datom& d : q->query(query::Entity{x})) {
      if (d.attr.schema().cascadeDelete()) {
        const EID y = ReferencedId(d.value, d.attr);
        // A target in another partition stays, and only the reference to it is retracted.
        if (PartitionOf(y) == p) stack.add(y);
      }
      out.ops.push_back(op::Retract{d.eid, d.attr, d.value});
    }
    for (const Datom& d : q->query(query::RefsTo{x, AllParts()})) {
      const Schema s = d.attr.schema();
      // The referring entity goes as well when it would otherwise lose a required attribute or
      // when its schema asks for it. If it lies in another partition it stays, but loses the
      // reference.
      if ((s.cascadeDeleteBy() || s.required()) && PartitionOf(d.eid) == p) stack.add(d.eid);
      // A reference between two retracted entities is listed twice, once from each end, so
      // applying these operations has to tolerate a repeated retraction.
      out.ops.push_back(op::Retract{d.eid, d.attr, d.value});
    }
  }
  // The effects keep their origin beyond this call, so they share a copy instead of pointing at
  // this object.
  const auto self = std::make_shared<const RetractEntityInPartition>(*this);
  for (const int32_t v : visited) {
    // The objects can still be read here because the retractions above have only been listed. A
    // null object gives a null cast and is passed over like one that is not retractable.
    const auto object = EntitiesImplFuncs::entity(*q, v);
    const auto* retractable = dynamic_cast<const RetractableEntity*>(object.get());
    if (retractable == nullptr) continue;
    auto callback = retractable->onRetract();
    if (!callback) continue;
    // The callback is captured by value because it runs after this function has returned, with the
    // context it is given then instead of the one used for the expansion.
    out.effects.push_back(InstructionEffect{self, Fn<void(DbContext&)>([callback](DbContext& k) {
                                              ChangeScopeFuncs::withChangeScope(k, [&](const ChangeScope& scope) {
                                                callback->afterRetract(scope);
                                              });
                                            })});
  }
  return out;
}

InstructionExpansion MapAttribute::expand(DbContext& context) const {
  const QPtr q = context.impl();
  InstructionExpansion out;
  // Each datom of the column is replaced on its own, so a value that cannot be mapped does not
  // stop the others.
  for (const Datom& d : q->query(query::Column{attr, AllParts()})) {
    std::optional<Value> mapped;
    try {
      mapped = f(d.value);
    } catch (...) {
      std::string message = "error mapping attribute " + IdentOrNull(*q, attr) + " value " + d.value.Text();
      auto throwable = std::make_exception_ptr(quill::util::Error(message, std::current_exception()));
      // The failure is stored in place of the value, together with the original datom, so the old
      // value is not lost and deserializationProblems can find it later. The message may be moved
      // here because the nested error was built from it one statement earlier.
      mapped = Value(Value::Object(std::make_shared<DeserializationProblemException>(throwable, std::move(message), d)));
    }
    // The retraction comes first: if the function returns the value unchanged, the opposite order
    // would remove what was just asserted.
    out.ops.push_back(op::Retract{d.eid, d.attr, d.value});
    // The tx of the old datom is carried over, so mapping a value does not make it look newly
    // written.
    out.ops.push_back(op::AssertWithTX{d.eid, d.attr, std::move(*mapped), d.tx});
  }
  return out;
}

InstructionExpansion ReifyEntities::expand(DbContext& context) const {
  const QPtr q = context.impl();
  InstructionExpansion out;
  const auto typeObject = EntityObjectOf(*q, entityTypeEID);
  // Without a type object there is nothing to make objects from, and the expansion is empty
  // instead of failing.
  if (!typeObject) return out;
  const auto* held = typeObject->Get<Value::Object>();
  // Checked before the loop, so an object of the wrong kind is reported even when no entity has
  // this type. Whether it is an entity type is tested only once there is an entity to make an
  // object for.
  if (held == nullptr || dynamic_cast<const Entity*>(held->get()) == nullptr) {
    throw quill::util::TypeErrorException("the object of type entity " + std::to_string(entityTypeEID) + " is not an entity");
  }
  for (const Datom& d : q->query(query::LookupMany{Entity::Type().attr(), Value(entityTypeEID), AllParts()})) {
    // Entities that already have an object are skipped, so repeating the instruction after it was
    // applied fills in only what is still missing.
    if (EntityObjectOf(*q, d.eid)) continue;
    out.ops.push_back(op::Assert{d.eid, Entity::EntityObject().attr(), Reified(AsEntityType(*typeObject, entityTypeEID), d.eid)});
  }
  return out;
}

std::vector<std::shared_ptr<const DeserializationProblem>> MapAttributeFuncs::deserializationProblems(
    DbContext& context, const std::vector<Attribute>& attributes) {
  const QPtr q = context.impl();
  std::vector<std::shared_ptr<const DeserializationProblem>> out;
  for (Attribute a : attributes) {
    for (const Datom& d : q->query(query::Column{a, AllParts()})) {
      const auto* held = d.value.Get<Value::Object>();
      if (held == nullptr) continue;
      // The cast shares ownership with the stored value, so a returned problem stays alive even if
      // the datom is later replaced. An attribute listed twice has its problems reported twice.
      if (auto problem = std::dynamic_pointer_cast<const DeserializationProblem>(*held)) out.push_back(std::move(problem));
    }
  }
  return out;
}

// Only builds the instruction; the attribute exists in the database once the creation has been
// expanded and applied.
std::shared_ptr<const CreateEntity> DBUtilFuncs::createUnknownAttribute(std::string_view ident, Schema schema) {
  return std::make_shared<const CreateEntity>(AttributesFuncs::attr(ident, schema).eid(), EntityAttribute::Type().eid(),
                                              std::vector<AttrValue>{{EntityAttribute::Ident().attr(), Value(std::string(ident))}},
                                              0);
}

std::shared_ptr<const CreateEntity> DBUtilFuncs::createUnknownEntityType(std::string_view ident,
                                                                         const std::vector<Attribute>& attributes) {
  std::vector<AttrValue> values{{EntityType::Ident().attr(), Value(std::string(ident))}};
  const Attribute possible = EntityType::PossibleAttributes().attr();
  for (Attribute a : attributes) values.push_back({possible, Value(a.eid())});
  // The attributes of the entity mixin are added to the given ones without removing duplicates, so
  // an attribute named in both lists yields two equal values.
  for (Attribute a : Entity::mixin().attrs()) values.push_back({possible, Value(a.eid())});
  return std::make_shared<const CreateEntity>(impl::EidGen::memoizedEID(SchemaPart, ident), EntityType::Type().eid(),
                                              std::move(values), 0);
}

}  // namespace tendrildb
