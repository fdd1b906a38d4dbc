/*
 * Runs a change and carries out the writes made inside it. ChangeFuncs::change puts a MutableDb
 * over the starting database, binds a context holding it to the thread and calls the body with a
 * ChangeScope. The scope's writes reach that context as instructions or DBUtilFuncs calls, and the
 * resulting index becomes dbAfter once the body has returned. Some look-ups, such as
 * EntityFuncs::entity, take no context argument and rely on the thread's binding, so scope
 * functions belong inside the body. A type has to be registered before entities of it are created.
 */
#include "kernel/tendrildb/change.h"

#include "kernel/base/errors.h"
#include "kernel/util/random.h"
#include "kernel/tendrildb/db_util.h"
#include "kernel/tendrildb/errors.h"

namespace tendrildb {

namespace {

int64_t NewSeed() { return quill::util::DefaultRandom::nextLong(); }

ExpansionNovelty Apply(const ChangeScope& cs, InstructionPtr instruction) {
  return DBUtilFuncs::mutate(cs.context(), instruction);
}

Value ObjectValue(const std::shared_ptr<const EntityAttribute>& attribute) { return Value(Value::Object(attribute)); }

}  // namespace

// The key is allocated once and never deleted, so it stays usable while other statics are being
// destroyed.
const quill::openmap::Key<std::shared_ptr<MutableNovelty>, ChangeScope>& MutableNoveltyKey() {
  static const auto* key = new quill::openmap::Key<std::shared_ptr<MutableNovelty>, ChangeScope>("MutableNoveltyKey");
  return *key;
}

// Both databases are dereferenced, so neither side may hold a null one.
bool Change::operator==(const Change& other) const {
  return *dbBefore == *other.dbBefore && *dbAfter == *other.dbAfter && novelty == other.novelty && meta == other.meta;
}

std::string Change::toString() const {
  return "Change(dbBefore=" + dbBefore->toString() + ", dbAfter=" + dbAfter->toString() +
         ", novelty=Novelty@" + std::to_string(reinterpret_cast<uintptr_t>(novelty.get())) + ", meta=" + meta.toString() +
         ")";
}

// lock() gives null instead of throwing when no shared_ptr owns the context. The scope then holds
// only the raw pointer and must not outlive the context.
ChangeScope ChangeScope::fromContext(DbContext& context) { return ChangeScope(&context, context.weak_from_this().lock()); }

void ChangeScope::delete_(const Entity& entity) const { ChangeScopeFuncs::delete_(*this, entity); }
void ChangeScope::register_(const EntityType& entityType) const { ChangeScopeFuncs::register_(*this, entityType); }
void ChangeScope::registerMixin(const Mixin& mixin) const { ChangeScopeFuncs::registerMixin(*this, mixin); }
void ChangeScope::withDefaultPart(int32_t part, const std::function<void(const ChangeScope&)>& f) const {
  ChangeScopeFuncs::withDefaultPart(*this, part, f);
}

Change ChangeFuncs::change(const std::shared_ptr<const DB>& db, int32_t defaultPart,
                           bool registerEntityTypeOnEntityCreation, const ChangeBody& f) {
  // The MutableDb writes each applied expansion straight into the change's novelty.
  const auto novelty = std::make_shared<MutableNovelty>();
  const auto mdb = std::make_shared<const MutableDb>(db, defaultPart, registerEntityTypeOnEntityCreation, db->index(),
                                                     db->queryCache(), novelty);
  const auto ctx = std::make_shared<DbContext>(mdb);
  {
    // The inner block ends the thread's binding before dbAfter is built.
    const ScopedDbContext bound(ctx);
    try {
      ChangeScopeFuncs::withChangeScope(*ctx, [&](const ChangeScope& s) {
        s.meta().set(MutableNoveltyKey(), novelty);
        f(s);
        // Taken out again so that the builder does not end up in the persistent meta data of the
        // returned Change.
        s.meta().remove(MutableNoveltyKey());
      });
    } catch (...) {
      // Nothing that escaped the failed change can write into its discarded database.
      ctx->close();
      mdb->close();
      throw;
    }
    // Success closes both as well, so a scope kept beyond the body cannot go on writing.
    ctx->close();
    mdb->close();
  }
  // The closed MutableDb is still read here and below for its index, query cache and meta data.
  auto dbAfter = std::make_shared<const DB>(mdb->index(), mdb->queryCache());
  mdb->retireEditor();
  return Change{db, std::move(dbAfter), novelty->seal(), mdb->meta().persistent()};
}

void ChangeScopeFuncs::withChangeScope(DbContext& context, const ChangeBody& f) { f(ChangeScope::fromContext(context)); }

// Throws OutOfMutableDbContext in three cases: the context's slot holds something other than a
// QPtr, the QPtr is null, or its asMut() is null.
void ChangeScopeFuncs::requireChangeScope(const ChangeBody& f) {
  const auto ctx = DbContext::threadBound();
  const auto* q = std::get_if<QPtr>(&ctx->privateValue());
  if (q == nullptr || *q == nullptr || (*q)->asMut() == nullptr) throw OutOfMutableDbContext();
  withChangeScope(*ctx, f);
}

// Checks the type before running the builder, so an unregistered type fails before any attribute
// is built. The builder's values are collected first and handed to createEntity together, unlike
// update, which writes them one by one.
EntityPtr ChangeScopeFuncs::new_(const ChangeScope& cs, const EntityType& entityType, const EntityBuilder& builder) {
  const MutPtr m = MutOf(cs.context());
  if (m->registerEntityTypeOnEntityCreation()) register_(cs, entityType);
  if (!EntityFuncs::entity(entityType.eid())) {
    throw quill::util::IllegalArgumentException(
        "Entity type '" + entityType.ident() +
        "' is not registered.\nRegister it in your Plugin implementation, or use ChangeScope.register as mitigation");
  }
  auto attributes = EntityTypeFuncs::buildAttributes(entityType, builder);
  std::vector<AttrValue> pairs;
  pairs.reserve(attributes.size());
  for (auto& [a, v] : attributes) pairs.push_back(AttrValue{a, std::move(v)});
  const EID eid = m->createEntity(cs.context(), entityType.eid(), std::move(pairs));
  // The object is read back through the context. A missing one raises an exception, so callers
  // never receive null.
  auto entity = EntitiesImplFuncs::entity(*cs.context().impl(), eid);
  if (!entity) throw quill::util::MissingValueException("entity " + std::to_string(eid) + " has no entity object");
  return entity;
}

// Does nothing when the type already has an entity, so repeated calls are harmless. The attributes
// are registered first because the type's own entity refers to them by id.
void ChangeScopeFuncs::register_(const ChangeScope& cs, const EntityType& entityType) {
  if (EntitiesImplFuncs::entity(*cs.context().impl(), entityType.eid())) return;
  AttributesFuncs::registerAttributes(cs, entityType);
  const Attribute possible = EntityType::PossibleAttributes().attr();
  std::vector<AttrValue> values{
      {EntityType::Ident().attr(), Value(entityType.ident())},
      {Entity::EntityObject().attr(), Value(entityType.object())},
      {Entity::Module().attr(), Value(entityType.module())},
      {possible, Value(Entity::Type().attr().eid())},
      {possible, Value(Entity::EntityObject().attr().eid())},
  };
  // The same attribute is repeated, one pair per reference. With five declared attributes the list
  // holds seven such pairs, the two built-in ones included.
  for (const auto& [ident, attribute] : entityType.entityAttributes()) values.push_back({possible, Value(attribute->eid())});
  Apply(cs, std::make_shared<const CreateEntity>(entityType.eid(), EntityType::Type().eid(), std::move(values), NewSeed()));
  // The type of entity types is itself registered through here and skips this step. For other
  // types it follows CreateEntity, because the instruction names the type by its id.
  if (entityType.eid() != EntityType::Type().eid()) {
    Apply(cs, std::make_shared<const ReifyEntities>(entityType.eid(), NewSeed()));
  }
}

void ChangeScopeFuncs::registerMixin(const ChangeScope& cs, const Mixin& mixin) { AttributesFuncs::registerAttributes(cs, mixin); }

void AttributesFuncs::registerAttributes(const ChangeScope& cs, const Attributes& holder) {
  for (const auto& [ident, attribute] : holder.entityAttributes()) {
    // Attributes that already have an entity are skipped, the decoding below included, so a mixin
    // shared by two types is written once.
    if (EntityFuncs::entity(attribute->eid())) continue;
    Apply(cs, std::make_shared<const CreateEntity>(
                  attribute->eid(), EntityAttribute::Type().eid(),
                  std::vector<AttrValue>{{Entity::EntityObject().attr(), ObjectValue(attribute)},
                                         {Entity::Module().attr(), Value(holder.module())},
                                         {EntityAttribute::Ident().attr(), Value(ident)}},
                  NewSeed()));
    if (const auto serializer = attribute->serializer()) {
      // Values stored before the attribute was declared are still JSON; decode them now.
      Apply(cs, std::make_shared<const MapAttribute>(attribute->attr(), [serializer](const Value& v) -> Value {
              // Only objects that are a JsonElement are decoded. Other values come back unchanged,
              // so a mix of decoded and undecoded values is handled.
              const auto* object = v.Get<Value::Object>();
              const auto* json = object ? dynamic_cast<const JsonElement*>(object->get()) : nullptr;
              return json ? serializer->decode(json->json()) : v;
            }));
    }
  }
}

// Does not clear anything first, unlike setMany. The value is converted to its index form here, so
// callers must not pass one already converted.
void ChangeScopeFuncs::setRequired(const ChangeScope& cs, const Entity& entity, const EntityAttribute& attribute,
                                   const Value& value) {
  DBUtilFuncs::add(cs.context(), entity.eid(), attribute.attr(), EntityAttributeFuncs::toIndexValue(attribute, value));
}

// An empty optional clears the attribute; it does not mean "leave as it is".
void ChangeScopeFuncs::setOptional(const ChangeScope& cs, const Entity& entity, const EntityAttribute& attribute,
                                   const std::optional<Value>& value) {
  if (value) {
    setRequired(cs, entity, attribute, *value);
  } else {
    clear(cs, entity, attribute);
  }
}

// Replaces the whole set: with a and b stored, setting b and c retracts both and then adds b and
// c. An empty vector only clears.
void ChangeScopeFuncs::setMany(const ChangeScope& cs, const Entity& entity, const EntityAttribute& attribute,
                               const std::vector<Value>& values) {
  clear(cs, entity, attribute);
  for (const Value& v : values) add(cs, entity, attribute, v);
}

void ChangeScopeFuncs::add(const ChangeScope& cs, const Entity& entity, const EntityAttribute& attribute, const Value& value) {
  DBUtilFuncs::add(cs.context(), entity.eid(), attribute.attr(), EntityAttributeFuncs::toIndexValue(attribute, value));
}

void ChangeScopeFuncs::clear(const ChangeScope& cs, const Entity& entity, const EntityAttribute& attribute) {
  Apply(cs, std::make_shared<const RetractAttribute>(entity.eid(), attribute.attr(), NewSeed()));
}

void ChangeScopeFuncs::delete_(const ChangeScope& cs, const Entity& entity) {
  DBUtilFuncs::retractEntity(cs.context(), entity.eid());
}

// Each value the builder sets is written at once. If the builder throws halfway, the earlier
// writes stay in the running change and are discarded only if the exception leaves the change
// body.
void ChangeScopeFuncs::update(const ChangeScope& cs, const Entity& entity, const EntityBuilder& builder) {
  struct Writer final : EntityBuilder::Target {
    const ChangeScope& cs;
    const Entity& entity;
    Writer(const ChangeScope& s, const Entity& e) : cs(s), entity(e) {}
    void setValue(const EntityAttribute& a, const Value& v) override { setRequired(cs, entity, a, v); }
    void setOptionalValue(const EntityAttribute& a, const std::optional<Value>& v) override { setOptional(cs, entity, a, v); }
    void setManyValues(const EntityAttribute& a, const std::vector<Value>& vs) override { setMany(cs, entity, a, vs); }
  } writer(cs, entity);
  builder.build(writer);
}

// On a hit the key is not written again; only the builder's values are applied, and the entity
// found before the update is returned.
EntityPtr ChangeScopeFuncs::upsert(const ChangeScope& cs, const EntityType& entityType, const EntityAttribute& attribute,
                                   const Value& value, const EntityBuilder& builder) {
  if (auto existing = EntityAttributeFuncs::entity(attribute, value)) {
    update(cs, *existing, builder);
    return existing;
  }
  // The lambda captures by reference, which holds because new_ runs the builder before this
  // function returns.
  const auto keyed = EntityBuilder::of([&](EntityBuilder::Target& target) {
    target.setValue(attribute, value);
    builder.build(target);
  });
  return entityType.new_(cs, *keyed);
}

// Swaps the MutableDb in the context's slot, so the same scope sees the new partition while f
// runs. The old slot is copied first and restored on return and on exception, so nested calls
// unwind correctly: 1, then 5, then 7 goes back to 5 and then to 1.
void ChangeScopeFuncs::withDefaultPart(const ChangeScope& cs, int32_t part, const ChangeBody& f) {
  DbContext& ctx = cs.context();
  const DbContext::Slot old = ctx.privateValue();
  ctx.set(MutableDbFuncs::withDefaultPart(MutOf(ctx), part));
  try {
    f(cs);
  } catch (...) {
    ctx.restore(old);
    throw;
  }
  ctx.restore(old);
}

EntityPtr EntityType::new_(const ChangeScope& scope, const EntityBuilder& builder) const {
  return ChangeScopeFuncs::new_(scope, *this, builder);
}

// The temporary builder lives until the end of the full expression, so it is valid for the whole
// call.
EntityPtr EntityType::new_(const ChangeScope& scope, std::function<void(EntityBuilder::Target&)> build) const {
  return new_(scope, *EntityBuilder::of(std::move(build)));
}

}  // namespace tendrildb
