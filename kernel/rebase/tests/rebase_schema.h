/*
 * Builds a small database schema once and gives tests short ways to fill it. SchemaDb runs
 * RegisterSchema in a change of the empty database and keeps the result, which tests use as the
 * base of their own changes. Inside such a change, NewNote and NewTag create an entity in the
 * partition the caller names. The attribute references on the two type singletons serve both to
 * write values and to build queries.
 */
#pragma once
// The rebase tests' schema: durable notes that may link another note, and plain local tags; a
// database where notes and tags live in chosen partitions.

#include "kernel/durable/durable.h"
#include "kernel/util/serialization.h"
#include "kernel/tendrildb/change.h"
#include "kernel/tendrildb/db.h"

#include <functional>
#include <string>

namespace quill::kernel::rebase::testing {

using namespace tendrildb;
using util::serialization::StringSerializer;

struct Note final : Entity {
  explicit Note(EID e) : id(e) {}
  EID id;
  EID eid() const override { return id; }
};
struct Tag final : Entity {
  explicit Tag(EID e) : id(e) {}
  EID id;
  EID eid() const override { return id; }
};

// "test.Note": a title, an optional link to any entity and an optional count.
class NoteType final : public DurableEntityType {
 public:
  // The attribute references below are bound by member initialisers, which run after this base
  // constructor, so the base is complete when requiredValue and its siblings are called.
  NoteType() : DurableEntityType("test.Note", "test", ReifyAs<Note>()) {}
  const RequiredAttr<std::string>& title = requiredValue<std::string>("title", StringSerializer());
  const OptionalAttr<std::shared_ptr<const Entity>>& link = optionalRef<Entity>("link");
  const OptionalAttr<int64_t>& count = optionalValue<int64_t>("count", util::serialization::LongSerializer());
  // The instance is never deleted, so references to its attributes stay valid even while other
  // statics are destroyed at exit.
  static const NoteType& get() {
    static const auto* t = new NoteType();
    return *t;
  }
};

// "test.Tag": a local entity without a uid.
class TagType final : public EntityType {
 public:
  TagType() : EntityType("test.Tag", "test", ReifyAs<Tag>()) {}
  const RequiredAttr<std::string>& label = requiredValue<std::string>("label", StringSerializer());
  static const TagType& get() {
    static const auto* t = new TagType();
    return *t;
  }
};

inline void RegisterSchema(const ChangeScope& s) {
  s.registerMixin(Durable());
  s.register_(NoteType::get());
  s.register_(TagType::get());
}

inline std::shared_ptr<const DB> SchemaDb() {
  static const auto db = tendrildb::ChangeFuncs::change(DB::EMPTY(), 1, false, RegisterSchema).dbAfter;
  return db;
}

// Durable().Id is written only when a uid is given. Creation goes through the inner scope, whose
// default partition is part; using s there would bypass that choice.
inline EntityPtr NewNote(const ChangeScope& s, int32_t part, const std::string& title, const std::string& uid = "") {
  return s.withDefaultPart<EntityPtr>(part, [&](const ChangeScope& in) {
    return NoteType::get().new_(in, [&](EntityBuilder::Target& t) {
      t.set(NoteType::get().title, title);
      if (!uid.empty()) t.set(Durable().Id, uid);
    });
  });
}

inline EntityPtr NewTag(const ChangeScope& s, int32_t part, const std::string& label) {
  return s.withDefaultPart<EntityPtr>(part, [&](const ChangeScope& in) {
    return TagType::get().new_(in, [&](EntityBuilder::Target& t) { t.set(TagType::get().label, label); });
  });
}

}  // namespace quill::kernel::rebase::testing
