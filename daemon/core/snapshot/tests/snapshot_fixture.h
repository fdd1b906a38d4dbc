#pragma once
// Durable types of the document tests: people and notes (with the mixin demo.Stamped), and a type
// whose values show each encoding. Log records of the application logger are kept for the tests.

#include "applib/logger/recording_logger.h"
#include "applib/logger/daemon_tendril_logger.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/core/snapshot/snapshot_storage.h"
#include "kernel/base/whole_file.h"
#include "kernel/tendrildb/change.h"
#include "kernel/tendrildb/db_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace app::daemon::tendril::testing {

using namespace ::tendrildb;
using quill::kernel::Durable;
using quill::kernel::DurableEntityType;
using quill::kernel::StorageKeyPtr;
using quill::util::serialization::StringSerializer;

struct Obj final : Entity {
  EID id;
  std::string kind;
  Obj(EID e, std::string k) : id(e), kind(std::move(k)) {}
  EID eid() const override { return id; }
  std::string Text() const override { return kind + "(" + std::to_string(id) + ")"; }
};
template <const char* Kind>
EntityType::Reify reifyAs() {
  return [](EID e) -> std::shared_ptr<const Entity> { return std::make_shared<Obj>(e, Kind); };
}
inline constexpr char kPerson[] = "Person", kNote[] = "Note", kExtra[] = "Extra", kPlain[] = "Plain";

class Stamped final : public Mixin {
 public:
  Stamped() : Mixin("demo.Stamped", "demo") {}
  const OptionalAttr<std::string>& stamp = optionalValue<std::string>("stamp", StringSerializer());
  static const Stamped& get() {
    static const auto* m = new Stamped();
    return *m;
  }
};

class PersonType final : public DurableEntityType {
 public:
  PersonType() : DurableEntityType("demo.Person", "demo", reifyAs<kPerson>()) {}
  const RequiredAttr<std::string>& name = requiredValue<std::string>("name", StringSerializer());
  static const PersonType& get() {
    static const auto* t = new PersonType();
    return *t;
  }
};

class NoteType final : public DurableEntityType {
 public:
  NoteType() : DurableEntityType("demo.Note", "demo", reifyAs<kNote>(), {&Stamped::get()}) {}
  const RequiredAttr<std::string>& title = requiredValue<std::string>("title", StringSerializer());
  const ManyAttr<std::string>& tags = manyValues<std::string>("tags", StringSerializer());
  const OptionalAttr<std::shared_ptr<const Obj>>& author = optionalRef<Obj>("author");
  static const NoteType& get() {
    static const auto* t = new NoteType();
    return *t;
  }
};

// Values of every kind; the ident keeps a trailing ".Companion" as some stored types do.
class ExtraType final : public DurableEntityType {
 public:
  ExtraType() : DurableEntityType("demo.Extra.Companion", "demo", reifyAs<kExtra>()) {}
  const OptionalAttr<int64_t>& count = optionalValue<int64_t>(
      "count", std::make_shared<quill::util::serialization::JsonValueSerializer<int64_t>>(
                   quill::util::serialization::SerialDescriptor{"Long", "LONG"}));
  const OptionalAttr<bool>& flag = optionalValue<bool>(
      "flag", std::make_shared<quill::util::serialization::JsonValueSerializer<bool>>(
                  quill::util::serialization::SerialDescriptor{"Boolean", "BOOLEAN"}));
  const ManyAttr<std::string>& one = manyValues<std::string>("one", StringSerializer());
  const ManyAttr<std::string>& none = manyValues<std::string>("none", StringSerializer());
  // Transient: written only when it holds a JSON element.
  const OptionalAttr<std::shared_ptr<const ValueObject>>& raw = optionalTransient<std::shared_ptr<const ValueObject>>("raw");
  const OptionalAttr<std::string>& secret = optionalTransient<std::string>("secret");
  const OptionalAttr<std::shared_ptr<const Obj>>& partner = optionalRef<Obj>("partner");
  const RequiredAttr<std::shared_ptr<const Obj>>& anchor = requiredRef<Obj>("anchor");
  static const ExtraType& get() {
    static const auto* t = new ExtraType();
    return *t;
  }
};

// Not durable: its entities are never written.
class PlainType final : public EntityType {
 public:
  PlainType() : EntityType("demo.Plain", "demo", reifyAs<kPlain>()) {}
  const RequiredAttr<std::string>& text = requiredValue<std::string>("text", StringSerializer());
  static const PlainType& get() {
    static const auto* t = new PlainType();
    return *t;
  }
};

inline std::shared_ptr<const DB> SchemaDb() {
  static const auto db = ChangeFuncs::change(DB::EMPTY(), 1, false, [](const ChangeScope& s) {
                           s.registerMixin(Durable());
                           s.register_(PersonType::get());
                           s.register_(NoteType::get());
                           s.register_(ExtraType::get());
                           s.register_(PlainType::get());
                         }).dbAfter;
  return db;
}

inline StorageKeyPtr DaemonKey() { return quill::kernel::StorageKey::of("velmorad"); }

template <class T>
std::shared_ptr<const T> As(const EntityPtr& e) {
  return std::static_pointer_cast<const T>(e);
}

inline EntityPtr NewPerson(const ChangeScope& s, const std::string& uid, const std::string& name,
                           StorageKeyPtr key = DaemonKey()) {
  const auto& t = PersonType::get();
  return t.new_(s, [&](EntityBuilder::Target& b) {
    b.set(t.name, name);
    b.set(Durable().Id, uid);
    if (key) b.set(Durable().StorageKeyAttr, std::optional<StorageKeyPtr>(key));
  });
}

inline EntityPtr NewNote(const ChangeScope& s, const std::string& uid, const std::string& title,
                         std::vector<std::string> tags, const EntityPtr& author, std::optional<std::string> stamp) {
  const auto& t = NoteType::get();
  return t.new_(s, [&](EntityBuilder::Target& b) {
    b.set(t.title, title);
    b.set(t.tags, tags);
    if (author) b.set(t.author, std::optional<std::shared_ptr<const Obj>>(As<Obj>(author)));
    b.set(Stamped::get().stamp, stamp);
    b.set(Durable().Id, uid);
    b.set(Durable().StorageKeyAttr, std::optional<StorageKeyPtr>(DaemonKey()));
  });
}

// The database of the worked example: person-a (Ann) and note-b by her, with two tags and a stamp.
inline std::shared_ptr<const DB> ExampleDb() {
  return ChangeFuncs::change(SchemaDb(), 1, false, [](const ChangeScope& s) {
           auto ann = NewPerson(s, "person-a", "Ann");
           NewNote(s, "note-b", "Hello", {"x", "y"}, ann, "z");
         }).dbAfter;
}

using app::daemon::testing::TempDir;

inline std::string ReadFile(const std::filesystem::path& p) { return quill::util::ReadWholeFile(p); }
inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

#ifdef SNAPSHOT_GOLDEN_DIR
inline std::filesystem::path GoldenDir() { return SNAPSHOT_GOLDEN_DIR; }
#endif

// Keeps the application logger's records while it lives.
struct CapturedLog {
  CapturedLog() {
    static const bool registered = [] {
      app::logger::registerDaemonTendrilLogger();
      return true;
    }();
    (void)registered;
  }
  std::shared_ptr<app::logger::RecordingLogger> sink = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(sink);
  std::vector<std::string> messages(app::logger::Level level) { return sink->messages(level); }
  std::vector<app::logger::LogMessage> records() {
    std::lock_guard lock(sink->mutex);
    return sink->records;
  }
};

// Files beside `path` whose names start with its name and end in ".bad".
inline std::vector<std::filesystem::path> BadSiblings(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(path.parent_path())) return out;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(path.filename().string() + ".", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".bad") {
      out.push_back(entry.path());
    }
  }
  return out;
}

}  // namespace app::daemon::tendril::testing
