/*
 * Checks how a logger is obtained through the registered factory, which messages reach it, and how
 * class names are derived. A recording factory gives its loggers a reference to its own list of
 * lines, so the test can tell which factory was used and what it received. The factory binding is
 * process-wide and survives clearing the registry, so the first test depends on nothing having
 * bound a factory before it.
 */
#include "kernel/base/errors.h"
#include "kernel/util/async/logging.h"
#include "kernel/util/async/service_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::util::logging {
namespace {

class Transactor {};

// Records what reaches it; only info and above are enabled.
class RecordingLogger final : public BaseLogger {
 public:
  // Keeps a reference to the factory's vector, so the factory has to outlive the loggers it hands
  // out.
  explicit RecordingLogger(std::vector<std::string>& lines, std::string name) : lines_(lines), name_(std::move(name)) {}
  bool IsTraceEnabled() const override { return false; }
  bool IsDebugEnabled() const override { return false; }
  bool IsInfoEnabled() const override { return true; }
  bool IsWarnEnabled() const override { return true; }
  bool IsErrorEnabled() const override { return true; }
  // Records even though the level is disabled, so a message that slipped past the level check
  // would show up in the lines.
  void Trace(std::string_view m, std::exception_ptr) const override { lines_.push_back(name_ + " trace " + std::string(m)); }
  void Debug(std::string_view m, std::exception_ptr) const override { lines_.push_back(name_ + " debug " + std::string(m)); }
  void Info(std::string_view m, std::exception_ptr) const override { lines_.push_back(name_ + " info " + std::string(m)); }
  void Warn(std::string_view m, std::exception_ptr) const override { lines_.push_back(name_ + " warn " + std::string(m)); }
  void Error(std::string_view m, std::exception_ptr f) const override {
    lines_.push_back(name_ + " error " + std::string(m) + (f ? " with failure" : ""));
  }

 private:
  std::vector<std::string>& lines_;
  std::string name_;
};

class RecordingFactory final : public KLoggerFactory {
 public:
  std::vector<std::string> lines;
  KLogger Logger(std::string_view owner) override {
    return KLogger(std::make_shared<RecordingLogger>(lines, std::string(owner)));
  }
};

TEST(LoggingTest, NoLoggerBeforeRegistrationThenBindsToTheFirstFactoryForGood) {
  // These lookups have to come before any registration. They also show that a failed lookup binds
  // nothing, since the same call succeeds once a factory is registered.
  EXPECT_THROW(KLoggers::Factory(), NoSuchElementException);
  EXPECT_THROW(KLoggers::LoggerFor<Transactor>(), NoSuchElementException);

  auto first = std::make_shared<RecordingFactory>();
  auto second = std::make_shared<RecordingFactory>();
  ServiceRegistry::Register<KLoggerFactory>(first);
  ServiceRegistry::Register<KLoggerFactory>(second);
  EXPECT_EQ(KLoggers::Factory(), first);

  const KLogger log = KLoggers::LoggerFor<Transactor>();
  int built = 0;
  log.Debug([&] {
    ++built;
    return std::string("hidden");
  });
  log.Info([&] {
    ++built;
    return std::string("shown");
  });
  log.Error("failed", std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_EQ(built, 1);  // the disabled level never builds its message
  EXPECT_EQ(first->lines, (std::vector<std::string>{"Transactor info shown", "Transactor error failed with failure"}));
  EXPECT_TRUE(second->lines.empty());

  // With the registry empty, a lookup that still went through it would throw as it did at the
  // start.
  ServiceRegistry::Clear<KLoggerFactory>();
  EXPECT_EQ(KLoggers::Factory(), first);  // bound once, for the life of the process
}

TEST(LoggingTest, SimpleClassNames) {
  struct Local {};
  EXPECT_EQ(SimpleClassName<Transactor>(), "Transactor");
  // A closure type has no name of its own, hence the placeholder.
  auto lambda = [] {};
  EXPECT_EQ(SimpleClassName<decltype(lambda)>(), "<unnamed>");
}

}  // namespace
}  // namespace quill::util::logging
