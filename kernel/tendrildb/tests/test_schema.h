/*
 * Builds the schema that database tests share, along with helpers to run changes against it. Each
 * entity class wraps just an id, and a matching type class declares the attributes in its member
 * initialisers; its get() makes one instance on first use. SchemaDb registers the types in a
 * single change and caches the resulting database, which RunChange can take as its starting point.
 * The retraction log of Note is one static object for the whole process, so its lines outlive a
 * single test.
 */
#pragma once
// A small schema for tests that go through `change`: people with a unique name, an optional nick, many
// indexed tags and an optional friend; pets that belong to a person (a required reference, so a pet
// goes with its owner); cars whose parts go with them (cascade delete); and a retractable note.

#include "kernel/tendrildb/change.h"

#include <memory>
#include <string>
#include <vector>

namespace tendrildb::testing {

using quill::util::serialization::StringSerializer;

// The object holds no attribute values, just the id, so two Person objects can stand for the same
// entity. Text is overridden to give failures a readable form: id 7 prints as "Person(7)".
struct Person final : Entity {
  EID id;
  explicit Person(EID e) : id(e) {}
  EID eid() const override { return id; }
  std::string Text() const override { return "Person(" + std::to_string(id) + ")"; }
};

struct Pet final : Entity {
  EID id;
  explicit Pet(EID e) : id(e) {}
  EID eid() const override { return id; }
};

struct Part final : Entity {
  EID id;
  explicit Part(EID e) : id(e) {}
  EID eid() const override { return id; }
};

struct Car final : Entity {
  EID id;
  explicit Car(EID e) : id(e) {}
  EID eid() const override { return id; }
};

// Records each retraction it hears about.
struct Note final : RetractableEntity {
  struct Log {
    std::vector<std::string> lines;
  };
  EID id;
  explicit Note(EID e) : id(e) {}
  EID eid() const override { return id; }
  std::shared_ptr<const Callback> onRetract() const override;
  // One log per process, shared by all Note objects and created on first use. Nothing in this
  // header empties it, so a test that compares lines should clear them first or allow for entries
  // left by earlier tests.
  static Log& log() {
    static Log l;
    return l;
  }
};

class Named final : public Mixin {
 public:
  Named() : Mixin("test.Named", "test") {}
  // The attribute members are references set by calls to the base class. This works because the
  // Mixin base is constructed before the members. The string passed in is the attribute's name,
  // and it need not match the C++ member.
  const OptionalAttr<std::string>& label = optionalValue<std::string>("label", StringSerializer());
  static const Named& get() {
    // The instance is allocated once and never deleted, so references to it and its attributes
    // stay valid during static destruction. The other get() functions follow the same pattern.
    static const auto* m = new Named();
    return *m;
  }
};

class PersonType final : public EntityType {
 public:
  // Calling Named::get() here builds the mixin before the person type that lists it, whichever of
  // the two a test touches first.
  PersonType() : EntityType("test.Person", "test", ReifyAs<Person>(), {&Named::get()}) {}
  const RequiredAttr<std::string>& name = requiredValue<std::string>("name", StringSerializer(), Indexing::UNIQUE);
  const OptionalAttr<std::string>& nick = optionalValue<std::string>("nick", StringSerializer());
  const ManyAttr<std::string>& tags = manyValues<std::string>("tags", StringSerializer(), Indexing::INDEXED);
  // The member ends in an underscore because friend is a C++ keyword; the attribute itself is
  // named "friend".
  const OptionalAttr<std::shared_ptr<const Person>>& friend_ = optionalRef<Person>("friend");
  static const PersonType& get() {
    static const auto* t = new PersonType();
    return *t;
  }
};

class PetType final : public EntityType {
 public:
  PetType() : EntityType("test.Pet", "test", ReifyAs<Pet>()) {}
  const RequiredAttr<std::shared_ptr<const Person>>& owner = requiredRef<Person>("owner");
  // The default is given as a function that makes the string, here "cat", and not as a finished
  // value.
  const RequiredAttr<std::string>& kind = requiredValue<std::string>(
      "kind", StringSerializer(), Indexing::NOT_INDEXED, DefaultValue::of<std::string>([] { return std::string("cat"); }));
  static const PetType& get() {
    static const auto* t = new PetType();
    return *t;
  }
};

class PartType final : public EntityType {
 public:
  PartType() : EntityType("test.Part", "test", ReifyAs<Part>()) {}
  const OptionalAttr<std::string>& label = optionalValue<std::string>("label", StringSerializer());
  // A part may point at another part that goes with it.
  const OptionalAttr<std::shared_ptr<const Part>>& inner = optionalRef<Part>("inner", {RefFlags::CASCADE_DELETE});
  static const PartType& get() {
    static const auto* t = new PartType();
    return *t;
  }
};

class CarType final : public EntityType {
 public:
  CarType() : EntityType("test.Car", "test", ReifyAs<Car>()) {}
  const ManyAttr<std::shared_ptr<const Part>>& parts = manyRef<Part>("parts", {RefFlags::CASCADE_DELETE});
  // The car goes when its driver goes.
  const OptionalAttr<std::shared_ptr<const Person>>& driver = optionalRef<Person>("driver", {RefFlags::CASCADE_DELETE_BY});
  static const CarType& get() {
    static const auto* t = new CarType();
    return *t;
  }
};

class NoteType final : public EntityType {
 public:
  NoteType() : EntityType("test.Note", "test", ReifyAs<Note>()) {}
  const RequiredAttr<std::string>& text = requiredValue<std::string>("text", StringSerializer());
  static const NoteType& get() {
    static const auto* t = new NoteType();
    return *t;
  }
};

// The note logs "onRetract <id>" as soon as it is asked for its callback, and the callback logs
// its own line later, in afterRetract. For id 7 the first line is "onRetract 7" and the second
// starts with "retracted 7 exists=", so tests can check both the order and what the database holds
// at that moment.
inline std::shared_ptr<const Note::Callback> Note::onRetract() const {
  struct Logged final : Callback {
    // The id is copied, so the callback does not depend on the Note object still being alive when
    // it runs.
    EID id;
    explicit Logged(EID e) : id(e) {}
    void afterRetract(const ChangeScope& scope) const override {
      log().lines.push_back("retracted " + std::to_string(id) + " exists=" +
                            (EntityFuncs::entityExists(*scope.context().impl(), id) ? "true" : "false"));
    }
  };
  log().lines.push_back("onRetract " + std::to_string(id));
  return std::make_shared<Logged>(id);
}

// The empty database with every test type registered.
inline std::shared_ptr<const DB> SchemaDb() {
  // The static is initialised once, and callers receive the same pointer to a const database. The
  // flag false turns off registration on creation, so the types are registered by hand in the
  // body.
  static const std::shared_ptr<const DB> db = ChangeFuncs::change(DB::EMPTY(), 1, false, [](const ChangeScope& s) {
                                                // The list's element type is spelled out because the
                                                // pointers have five different classes, from which
                                                // no common type could be deduced.
                                                for (const EntityType* t : std::initializer_list<const EntityType*>{
                                                         &PersonType::get(), &PetType::get(), &PartType::get(),
                                                         &CarType::get(), &NoteType::get()}) {
                                                  s.register_(*t);
                                                }
                                              }).dbAfter;
  return db;
}

// Runs a change on `db` with default partition 1 and no registration on creation.
inline Change RunChange(const std::shared_ptr<const DB>& db, const ChangeBody& f, bool registerOnCreation = false) {
  return ChangeFuncs::change(db, 1, registerOnCreation, f);
}

// Turns a failure into a string that a test can compare. The fixed text at the end tells a call
// that did not throw from one that threw with an empty message. Something thrown that does not
// derive from std::exception passes through.
inline std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

}  // namespace tendrildb::testing
