// Attribute declarations, holders, registration in a database and entity building.

#include "kernel/base/errors.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/db_util.h"
#include "kernel/tendrildb/impl/eid_gen.h"
#include "kernel/tendrildb/entity_access.h"
#include "kernel/tendrildb/tests/test_schema.h"

#include <gtest/gtest.h>

namespace {

using namespace tendrildb;
using namespace tendrildb::testing;

TEST(Declarations, SchemaOfEachDeclarationFunction) {
  // Static because the rows keep references to the attributes it hands out, and because the lambda
  // at the end uses it without a capture.
  static Mixin holder("a.B", "test");
  struct Row {
    const EntityAttribute& attribute;
    const char* ident;
    int32_t schema;
    EntityAttribute::Kind kind;
    // Expected true for the plain value declarations; references and transient values have no
    // serializer.
    bool serializer;
  };
  const auto S = [](int32_t bits) { return bits; };
  // Initialising the table makes the declarations. requiredRef without flags already carries
  // kCascadeDeleteBy, while optionalRef without flags gets kRef alone.
  static const Row rows[] = {
      {holder.requiredValue<std::string>("x", StringSerializer()), "a.B/x", S(Schema::kRequired), EntityAttribute::Kind::Required, true},
      {holder.optionalValue<std::string>("v", StringSerializer(), Indexing::UNIQUE), "a.B/v", S(Schema::kUnique),
       EntityAttribute::Kind::Optional, true},
      {holder.manyValues<std::string>("m", StringSerializer(), Indexing::INDEXED), "a.B/m", S(Schema::kMany | Schema::kIndexed),
       EntityAttribute::Kind::Many, true},
      {holder.requiredRef<Person>("r"), "a.B/r", S(Schema::kRef | Schema::kCascadeDeleteBy | Schema::kRequired),
       EntityAttribute::Kind::Required, false},
      {holder.requiredRef<Person>("r2", {RefFlags::CASCADE_DELETE_BY, RefFlags::UNIQUE}), "a.B/r2",
       S(Schema::kRef | Schema::kCascadeDeleteBy | Schema::kRequired | Schema::kUnique), EntityAttribute::Kind::Required, false},
      {holder.optionalRef<Person>("o"), "a.B/o", S(Schema::kRef), EntityAttribute::Kind::Optional, false},
      {holder.optionalRef<Person>("o2", {RefFlags::CASCADE_DELETE_BY}), "a.B/o2", S(Schema::kRef | Schema::kCascadeDeleteBy),
       EntityAttribute::Kind::Optional, false},
      {holder.manyRef<Person>("mr", {RefFlags::CASCADE_DELETE}), "a.B/mr", S(Schema::kRef | Schema::kMany | Schema::kCascadeDelete),
       EntityAttribute::Kind::Many, false},
      {holder.requiredTransient<std::shared_ptr<const ValueObject>>("t"), "a.B/t", S(Schema::kRequired),
       EntityAttribute::Kind::Required, false},
      {holder.optionalTransient<std::shared_ptr<const ValueObject>>("ot", Indexing::INDEXED), "a.B/ot", S(Schema::kIndexed),
       EntityAttribute::Kind::Optional, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.attribute.ident(), r.ident);
    EXPECT_EQ(r.attribute.attr().schema().value, r.schema) << r.ident;
    EXPECT_EQ(r.attribute.kind(), r.kind) << r.ident;
    EXPECT_EQ(r.attribute.serializer() != nullptr, r.serializer) << r.ident;
    // The number follows from ident and schema, so recomputing it from those two gives an equal
    // attribute.
    EXPECT_EQ(r.attribute.attr(), AttributesFuncs::attr(r.ident, r.attribute.attr().schema())) << r.ident;
    // The attribute's full number, schema bits included, doubles as the id of the entity that
    // describes it.
    EXPECT_EQ(r.attribute.eid(), r.attribute.attr().attr);
  }
  // Matching the table size shows that each row added one entry. The repeated x below is then
  // refused even though its schema is the same as before.
  EXPECT_EQ(holder.attrs().size(), std::size(rows));
  EXPECT_EQ(MessageOf([] { holder.requiredValue<std::string>("x", StringSerializer()); }),
            "duplicate attr for ident a.B/x in a.B");
}

TEST(Declarations, MixinsMergeOnceAndRefuseOneIdentWithTwoIds) {
  static Mixin base("m.Base", "test");
  static const auto& shared = base.optionalValue<std::string>("shared", StringSerializer());
  static Mixin left("m.Left", "test", {&base});
  static Mixin right("m.Right", "test", {&base});
  // base is reached three ways, through left, through right and directly, and still contributes
  // its attribute once.
  static EntityType diamond("m.Diamond", "test", ReifyAs<Person>(), {&left, &right, &base});
  ASSERT_EQ(diamond.entityAttributes().size(), 1u);
  EXPECT_EQ(diamond.entityAttributes()[0].second->attr(), shared.attr());

  // The same ident with another schema is another attribute over the same entity id.
  static Mixin a("m.Dup", "test");
  static const auto& required = a.requiredValue<std::string>("y", StringSerializer());
  static Mixin b("m.Dup", "test");
  static const auto& optional = b.optionalValue<std::string>("y", StringSerializer());
  EXPECT_NE(required.attr(), optional.attr());
  // The two numbers differ only above the low 20 bits. Those low bits hold the id, which is the
  // same for one ident whatever the schema.
  EXPECT_EQ(required.attr().attr & 0xFFFFF, optional.attr().attr & 0xFFFFF);
  // Equal attributes under one ident collapse, as in the diamond above; different ones are
  // refused. The message shows the same holder text twice because both mixins were given the same
  // name.
  EXPECT_EQ(MessageOf([] { EntityType t("m.Bad", "test", ReifyAs<Person>(), {&a, &b}); }),
            "duplicated attribute m.Dup/y in [Mixin(m.Dup), Mixin(m.Dup)]");
}

TEST(Declarations, BuiltInHoldersAndTheirTexts) {
  EXPECT_EQ(Entity::mixin().holderText(), "Mixin(Entity)");
  EXPECT_EQ(EntityType::Type().Text(), "EntityType(tendrildb.EntityType, " + std::to_string(EntityType::Type().eid()) + ")");
  EXPECT_EQ(EntityAttribute::Type().ident(), "tendrildb.Attribute");
  // The index reads the same ids by itself.
  EXPECT_EQ(Entity::Type().attr(), builtin::EntityTypeAttr());
  EXPECT_EQ(Entity::EntityObject().attr(), builtin::EntityObjectAttr());
  EXPECT_EQ(EntityType::Ident().attr(), builtin::EntityTypeIdentAttr());
  EXPECT_EQ(EntityType::PossibleAttributes().attr(), builtin::PossibleAttributesAttr());
  EXPECT_EQ(EntityAttribute::Ident().attr(), builtin::AttributeIdentAttr());
  EXPECT_EQ(Entity::Module().attr().schema().value, Schema::kIndexed);
  EXPECT_EQ(EntityType::Name().attr().schema().value, Schema::kIndexed | Schema::kRequired);
  // An id alone is not enough to make a type or an attribute object, so both reify calls throw.
  // The objects reach the database by being registered.
  EXPECT_EQ(MessageOf([] { EntityType::Type().reify(5); }),
            "Entity type can't be constructed given just EID. It has to be added to the db explicitly. Normally it "
            "happens when we're registering EntityType in ChangeScope.register and DbContext<Mut>.initAttribute");
  EXPECT_EQ(MessageOf([] { EntityAttribute::Type().reify(5); }), "An operation is not implemented: should not be called");
  // Asking the generator again with partition 0 and the same name returns the id the type already
  // has.
  EXPECT_EQ(PersonType::get().eid(), impl::EidGen::memoizedEID(0, "test.Person"));
  EXPECT_EQ(PersonType::get().name.Text(), quill::records::RecordText(PersonType::get().name.attr()));
}

TEST(EmptyDatabase, KnowsTheBuiltInAttributesAndTypes) {
  const auto db = DB::EMPTY();
  // Compares pointers: repeated calls hand out the same empty database.
  EXPECT_EQ(db, DB::EMPTY());
  // Built-in attributes are themselves entities here. Ident and number are looked up in both
  // directions, so a mismatch in either index shows up.
  for (const auto* holder : std::initializer_list<const Attributes*>{&Entity::mixin(), &EntityType::Type(), &EntityAttribute::Type()}) {
    for (const auto& [ident, attribute] : holder->entityAttributes()) {
      EXPECT_EQ(DBUtilFuncs::attributeByIdent(*db, ident), attribute->attr()) << ident;
      EXPECT_EQ(DBUtilFuncs::attributeIdent(*db, attribute->attr()), ident);
      EXPECT_EQ(DBUtilFuncs::entityType(*db, attribute->eid()), EntityAttribute::Type().eid());
      // Compares addresses, so the lookup has to return the declared object itself and not a copy
      // with equal content.
      EXPECT_EQ(EntitiesImplFuncs::entity(*db, attribute->eid()).get(), attribute.get());
      EXPECT_EQ(DBUtilFuncs::getOne(*db, attribute->eid(), Entity::Module().attr()), Value("tendril"));
    }
  }
  // Entity is left out because it is a mixin and not an entity type.
  for (const EntityType* type : {&EntityType::Type(), &EntityAttribute::Type()}) {
    EXPECT_EQ(DBUtilFuncs::entityTypeIdent(*db, type->eid()), type->ident());
    EXPECT_EQ(EntitiesImplFuncs::entity(*db, type->eid()).get(), static_cast<const Entity*>(type));
    // EntityType is its own type, so in its case both sides are the same id and the chain of types
    // ends there.
    EXPECT_EQ(DBUtilFuncs::entityType(*db, type->eid()), EntityType::Type().eid());
  }
  EXPECT_FALSE(DBUtilFuncs::attributeByIdent(*db, "no/such").has_value());
  // Entity::Type() is an attribute despite its name, so its id has no entity type ident and the
  // lookup gives nullopt.
  EXPECT_FALSE(DBUtilFuncs::entityTypeIdent(*db, Entity::Type().eid()).has_value());
}

TEST(Registration, CreatesEachAttributeEntityOnce) {
  static Mixin holder("test.Registered", "mod.x");
  static const auto& v = holder.requiredValue<std::string>("v", StringSerializer());
  static const auto& r = holder.optionalRef<Person>("r");
  const auto once = RunChange(DB::EMPTY(), [](const ChangeScope& s) { s.registerMixin(holder); }).dbAfter;
  for (const EntityAttribute* a : std::initializer_list<const EntityAttribute*>{&v, &r}) {
    EXPECT_EQ(DBUtilFuncs::entityType(*once, a->eid()), EntityAttribute::Type().eid());
    EXPECT_EQ(EntitiesImplFuncs::entity(*once, a->eid()).get(), a);
    // The module comes from the holder's second argument, not from its ident.
    EXPECT_EQ(DBUtilFuncs::getOne(*once, a->eid(), Entity::Module().attr()), Value("mod.x"));
    EXPECT_EQ(DBUtilFuncs::attributeIdent(*once, a->attr()), a->ident());
  }
  // v was declared with a serializer, while r is a reference and yields null.
  EXPECT_NE(EntitiesImplFuncs::attributeSerializer(*once, v.attr()), nullptr);
  EXPECT_EQ(EntitiesImplFuncs::attributeSerializer(*once, r.attr()), nullptr);
  // The second registration finds the existing entities and writes nothing, so registering a
  // holder again in a later change leaves the database as it was.
  EXPECT_TRUE(RunChange(once, [](const ChangeScope& s) { s.registerMixin(holder); }).novelty->isEmpty());
  // Without a context on the thread the existence test has nothing to read.
  EXPECT_THROW(AttributesFuncs::registerAttributes(ChangeScope::fromContext(*std::make_shared<DbContext>(once)), holder),
               OutOfDbContext);
}

TEST(BuildAttributes, BuilderPairsThenDefaultsAndRequiredChecks) {
  static EntityType type("test.Built", "test", ReifyAs<Person>());
  static const auto& withDefault = type.requiredValue<std::string>("d", StringSerializer(), Indexing::NOT_INDEXED,
                                                                   DefaultValue::of<std::string>([] { return std::string("dv"); }));
  static const auto& needed = type.requiredValue<std::string>("n", StringSerializer());
  static const auto& maybe = type.optionalValue<std::string>("o", StringSerializer());
  static const auto& many = type.manyValues<std::string>("m", StringSerializer());
  static const auto& ref = type.optionalRef<Person>("r");
  // d is required and unset as well, but its default fills it, so the error names n.
  EXPECT_EQ(MessageOf([] { EntityTypeFuncs::buildAttributes(type, *EntityBuilder::of([](EntityBuilder::Target&) {})); }),
            "required attribute test.Built/n was not initialized");
  // Exists only as an object with an id, which is enough because the pair for a reference holds
  // just the target's eid.
  const auto target = std::make_shared<Person>(MakeEid(1, 4242));
  // Setting o to nullopt and m to an empty list adds no pair, while p and q add one each, in
  // order. Setting n twice gives two pairs, a and later b, since nothing is overwritten here. The
  // default for d comes after the builder's own pairs.
  const auto pairs = EntityTypeFuncs::buildAttributes(type, *EntityBuilder::of([&](EntityBuilder::Target& t) {
    t.set(maybe, std::nullopt);
    t.set(needed, "a");
    t.set(many, {});
    t.set(many, {"p", "q"});
    t.set(ref, std::optional<std::shared_ptr<const Person>>(target));
    t.set(needed, "b");
  }));
  EXPECT_EQ(pairs, (std::vector<AttributePair>{{needed.attr(), Value("a")},
                                               {many.attr(), Value("p")},
                                               {many.attr(), Value("q")},
                                               {ref.attr(), Value(target->eid())},
                                               {needed.attr(), Value("b")},
                                               {withDefault.attr(), Value("dv")}}));
  // setValue takes a raw Value, so a string can reach a reference attribute and has to be refused
  // when the pairs are built. n is set first so that a missing required attribute cannot be the
  // cause of the failure.
  EXPECT_THROW(EntityTypeFuncs::buildAttributes(type, *EntityBuilder::of([&](EntityBuilder::Target& t) {
                 t.set(needed, "a");
                 t.setValue(ref, Value("not an entity"));
               })),
               quill::util::TypeErrorException);
}

}  // namespace
