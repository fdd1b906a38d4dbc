/*
 * Gives the durable tests a ready schema and a way to see what was logged. DurableDb registers the
 * types once; RunChange applies a test's writes to that immutable database and returns a new one
 * in dbAfter, so tests share the start state without changing it for one another. RecordingFactory
 * puts itself into the service registry on the first get(), and its lines collect in one list for
 * the process, so a test that counts lines calls get() before the code under test logs, and take()
 * to drop what came earlier.
 */
#pragma once
// Durable test types: accounts (a name, many tags, an optional note of JSON), projects that require
// their owner account and may point at a reviewer, and a plain non-durable label. Log lines of the
// kernel loggers are kept for the tests to read.

#include "kernel/durable/storage_funcs.h"
#include "kernel/util/async/service_registry.h"
#include "kernel/tendrildb/change.h"

#include <mutex>
#include <string>
#include <vector>

namespace quill::kernel::testing {

using namespace tendrildb;
using quill::util::serialization::StringSerializer;

struct LogLine {
  std::string logger;
  std::string level;
  std::string message;
};

class RecordingFactory final : public quill::util::logging::KLoggerFactory {
 public:
  class Base final : public quill::util::logging::BaseLogger {
   public:
    Base(RecordingFactory* f, std::string name) : f_(f), name_(std::move(name)) {}
    bool IsTraceEnabled() const override { return true; }
    bool IsDebugEnabled() const override { return true; }
    bool IsInfoEnabled() const override { return true; }
    bool IsWarnEnabled() const override { return true; }
    bool IsErrorEnabled() const override { return true; }
    // The exception passed with a line is dropped; just the text is kept.
    void Trace(std::string_view m, std::exception_ptr) const override { f_->add(name_, "TRACE", m); }
    void Debug(std::string_view m, std::exception_ptr) const override { f_->add(name_, "DEBUG", m); }
    void Info(std::string_view m, std::exception_ptr) const override { f_->add(name_, "INFO", m); }
    void Warn(std::string_view m, std::exception_ptr) const override { f_->add(name_, "WARN", m); }
    void Error(std::string_view m, std::exception_ptr) const override { f_->add(name_, "ERROR", m); }

   private:
    // Not owned: the static shared_ptr in get() keeps the factory alive for the loggers handed
    // out.
    RecordingFactory* f_;
    std::string name_;
  };
  quill::util::logging::KLogger Logger(std::string_view owner) override {
    return quill::util::logging::KLogger(std::make_shared<Base>(this, std::string(owner)));
  }
  void add(const std::string& logger, const char* level, std::string_view message) {
    std::lock_guard lock(mutex_);
    lines_.push_back({logger, level, std::string(message)});
  }
  std::vector<LogLine> take() {
    std::lock_guard lock(mutex_);
    // Hands over the lines and leaves the list empty in one locked step, so a line logged
    // meanwhile lands in this batch or the next, not in both.
    return std::exchange(lines_, {});
  }
  static RecordingFactory& get() {
    // Initialised once even when threads race here, so the registry gets a single recording
    // factory.
    static const auto factory = [] {
      auto f = std::make_shared<RecordingFactory>();
      quill::util::ServiceRegistry::Register<quill::util::logging::KLoggerFactory>(f);
      return f;
    }();
    return *factory;
  }

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

struct Account final : Entity {
  EID id;
  explicit Account(EID e) : id(e) {}
  EID eid() const override { return id; }
  std::string Text() const override { return "Account(" + std::to_string(id) + ")"; }
};
struct Project final : Entity {
  EID id;
  explicit Project(EID e) : id(e) {}
  EID eid() const override { return id; }
  std::string Text() const override { return "Project(" + std::to_string(id) + ")"; }
};
struct Label final : Entity {
  EID id;
  explicit Label(EID e) : id(e) {}
  EID eid() const override { return id; }
};

class Stamped final : public Mixin {
 public:
  Stamped() : Mixin("demo.Stamped", "demo") {}
  const OptionalAttr<std::string>& stamp = optionalValue<std::string>("stamp", StringSerializer());
  static const Stamped& get() {
    // Made on first use and not deleted, so references to it and to its attributes hold until the
    // process ends.
    static const auto* m = new Stamped();
    return *m;
  }
};

class AccountType final : public DurableEntityType {
 public:
  AccountType() : DurableEntityType("demo.Account", "demo", ReifyAs<Account>()) {}
  // The members refer to attributes that the base class functions make; they are initialised in
  // the order written, so the attributes are made in that order.
  const RequiredAttr<std::string>& name = requiredValue<std::string>("name", StringSerializer());
  const ManyAttr<std::string>& tags = manyValues<std::string>("tags", StringSerializer());
  // The serializer takes whole numbers; text such as "x" fails to decode, which the restore tests
  // use to provoke a problem.
  const OptionalAttr<int64_t>& age = optionalValue<int64_t>(
      "age", std::make_shared<quill::util::serialization::JsonValueSerializer<int64_t>>(
                 quill::util::serialization::SerialDescriptor{"Long", "LONG"}));
  // No serializer is given, so serializing a plain string here fails, while a JsonElement passes
  // through.
  const OptionalAttr<std::string>& secret = optionalTransient<std::string>("secret");
  static const AccountType& get() {
    static const auto* t = new AccountType();
    return *t;
  }
};

class ProjectType final : public DurableEntityType {
 public:
  ProjectType() : DurableEntityType("demo.Project", "demo", ReifyAs<Project>(), {&Stamped::get()}) {}
  const RequiredAttr<std::string>& title = requiredValue<std::string>("title", StringSerializer());
  // Required, so a project whose owner is not stored under the same key is not stored either,
  // while a reviewer outside the key costs just the reference.
  const RequiredAttr<std::shared_ptr<const Account>>& owner = requiredRef<Account>("owner");
  const OptionalAttr<std::shared_ptr<const Account>>& reviewer = optionalRef<Account>("reviewer");
  static const ProjectType& get() {
    static const auto* t = new ProjectType();
    return *t;
  }
};

class LabelType final : public EntityType {
 public:
  LabelType() : EntityType("demo.Label", "demo", ReifyAs<Label>()) {}
  const RequiredAttr<std::string>& text = requiredValue<std::string>("text", StringSerializer());
  static const LabelType& get() {
    static const auto* t = new LabelType();
    return *t;
  }
};

inline std::shared_ptr<const DB> DurableDb() {
  static const std::shared_ptr<const DB> db = ChangeFuncs::change(DB::EMPTY(), 1, false, [](const ChangeScope& s) {
                                                // The mixin goes in before the types that build on
                                                // it.
                                                s.registerMixin(Durable());
                                                s.register_(AccountType::get());
                                                s.register_(ProjectType::get());
                                                s.register_(LabelType::get());
                                              }).dbAfter;
  return db;
}

inline Change RunChange(const std::shared_ptr<const DB>& db, const ChangeBody& f) { return ChangeFuncs::change(db, 1, false, f); }

inline StorageKeyPtr Key(const std::string& name) { return StorageKey::of(name); }

// With a null key no storage key is set, and a selection by key then passes the account over.
inline EntityPtr NewAccount(const ChangeScope& s, const std::string& name, const std::string& uid, StorageKeyPtr key) {
  const auto& t = AccountType::get();
  return t.new_(s, [&](EntityBuilder::Target& b) {
    b.set(t.name, name);
    b.set(Durable().Id, uid);
    if (key) b.set(Durable().StorageKeyAttr, std::optional<StorageKeyPtr>(key));
  });
}

// Returns the text of a std::exception, or a marker that the tests compare with when the call
// succeeds. A throw of another type passes through.
inline std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no failure>";
}

}  // namespace quill::kernel::testing
