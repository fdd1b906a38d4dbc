/*
 * InKernel installs the recording logger, starts a kernel whose middleware registers ItemType, and
 * runs the test's body against it. Lines from each RecordingLogger land in the one Lines object
 * that Recorded returns, whichever kernel or thread logged them. They therefore carry over from
 * one test to the next, and a test that checks the log calls Take first. NewItem relies on the
 * registration that Options arranges.
 */
#pragma once
// Shared by the kernel's tests: a logger factory that records lines, a small entity type, and a way
// to run a body inside a kernel from a plain test.

#include "kernel/base/errors.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/entities.h"
#include "kernel/transactor/transactor.h"
#include "kernel/util/async/logging.h"
#include "kernel/util/async/service_registry.h"
#include "kernel/util/serialization.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace quill::kernel::testing {

struct LogLine {
  std::string level;
  std::string owner;
  std::string message;
  std::exception_ptr failure;
};

// The mutex guards the vector because kernel and pool threads may log while the test's thread
// reads. Readers get copies or the moved-out vector, not references into it.
class Lines {
 public:
  void Add(LogLine line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<LogLine> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // The messages of one level.
  std::vector<std::string> Messages(const std::string& level) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // Matches the exact text the logger stores, such as "ERROR". Unlike Take, this leaves the
      // lines recorded.
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  // Atomic because loggers read these switches without the mutex. A test that changes one must set
  // it back, since later tests in the process share it.
  std::atomic<bool> info{true};
  std::atomic<bool> trace{false};

 private:
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

inline Lines& Recorded() {
  // Never deleted, so a thread that still logs during process exit finds it alive.
  static Lines* lines = new Lines();
  return *lines;
}

class RecordingLogger final : public util::logging::BaseLogger {
 public:
  explicit RecordingLogger(std::string owner) : owner_(std::move(owner)) {}
  // Read at each call, so flipping the switch also affects loggers made earlier.
  bool IsTraceEnabled() const override { return Recorded().trace; }
  bool IsDebugEnabled() const override { return false; }
  bool IsInfoEnabled() const override { return Recorded().info; }
  bool IsWarnEnabled() const override { return true; }
  bool IsErrorEnabled() const override { return true; }
  // Records whatever arrives; honouring the enabled checks is up to the caller.
  void Trace(std::string_view m, std::exception_ptr f) const override { Recorded().Add({"TRACE", owner_, std::string(m), f}); }
  void Debug(std::string_view m, std::exception_ptr f) const override { Recorded().Add({"DEBUG", owner_, std::string(m), f}); }
  void Info(std::string_view m, std::exception_ptr f) const override { Recorded().Add({"INFO", owner_, std::string(m), f}); }
  void Warn(std::string_view m, std::exception_ptr f) const override { Recorded().Add({"WARN", owner_, std::string(m), f}); }
  void Error(std::string_view m, std::exception_ptr f) const override { Recorded().Add({"ERROR", owner_, std::string(m), f}); }

 private:
  std::string owner_;
};

class RecordingFactory final : public util::logging::KLoggerFactory {
 public:
  util::logging::KLogger Logger(std::string_view owner) override {
    return util::logging::KLogger(std::make_shared<RecordingLogger>(std::string(owner)));
  }
};

inline void InstallLogger() {
  // The static's initializer runs once even if several threads arrive together, so later calls
  // register nothing.
  static const bool once = [] {
    util::ServiceRegistry::Register<util::logging::KLoggerFactory>(std::make_shared<RecordingFactory>());
    return true;
  }();
  (void)once;
}

struct Item final : tendrildb::Entity {
  explicit Item(tendrildb::EID e) : id(e) {}
  tendrildb::EID id;
  tendrildb::EID eid() const override { return id; }
};

// "test.Item": a unique name and a count.
class ItemType final : public tendrildb::EntityType {
 public:
  ItemType()
      : EntityType("test.Item", "test",
                   [](tendrildb::EID e) -> std::shared_ptr<const tendrildb::Entity> { return std::make_shared<Item>(e); }) {}
  const tendrildb::RequiredAttr<std::string>& name =
      requiredValue<std::string>("name", util::serialization::StringSerializer(), tendrildb::Indexing::UNIQUE);
  static const ItemType& get() {
    static const auto* type = new ItemType();
    return *type;
  }
};

// Registers the item type in the initial database.
class RegisteringMiddleware final : public TransactorMiddleware {
 public:
  void initDb(const tendrildb::ChangeScope& scope) const override { scope.register_(ItemType::get()); }
  void performChange(const tendrildb::ChangeScope& scope, const tendrildb::ChangeBody& next) const override { next(scope); }
};

inline TransactorOptions Options(MiddlewarePtr extra = nullptr) {
  TransactorOptions options;
  options.middleware = std::make_shared<const RegisteringMiddleware>();
  // Adds to the registering middleware instead of replacing it, so ItemType is registered either
  // way.
  if (extra) options.middleware = options.middleware + extra;
  return options;
}

inline tendrildb::EntityPtr NewItem(const tendrildb::ChangeScope& s, const std::string& name) {
  return ItemType::get().new_(s, [&](tendrildb::EntityBuilder::Target& t) { t.set(ItemType::get().name, name); });
}

// Runs body(scope, kernel) inside a fresh kernel, on a pool, blocking the test's thread.
template <class F>
auto InKernel(F body, TransactorOptions options = Options()) {
  // Comes before the kernel starts, so that loggers requested during startup can come from the
  // recording factory.
  InstallLogger();
  using R = typename std::invoke_result_t<F&, runtime::Scope, TransactorPtr>::value_type;
  // The lambda may capture body and options by reference because RunBlocking keeps this frame
  // alive until the task ends.
  return runtime::RunBlocking(
      [&]() -> runtime::Task<R> {
        // Built outside the co_await: GCC 12 mishandles aggregate arguments inside one (runtime.h).
        auto run = TransactorFuncs::withTransactor(options, body);
        co_return co_await std::move(run);
      },
      runtime::Context(runtime::dispatchers::Default()));
}

// Rethrows the failure to recover its type, so it must not be null. An
// IllegalStateException("boom") gives "boom"; an exception matching neither handler passes on to
// the caller.
inline std::string MessageOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const util::Error& e) {
    // An error's message is optional, and a missing one reads as empty text.
    return e.message() ? *e.message() : std::string();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

inline std::string CauseMessage(const std::exception_ptr& failure) { return MessageOf(util::CauseOf(failure)); }

}  // namespace quill::kernel::testing
