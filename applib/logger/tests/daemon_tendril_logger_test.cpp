#include "applib/logger/daemon_tendril_logger.h"
#include "applib/logger/recording_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/util/async/service_registry.h"

namespace app::logger {
namespace {

using ::testing::ElementsAre;

class Transactor {};

TEST(DaemonTendrilLoggerTest, KernelLoggersReachTheTaggedApplicationLogger) {
  auto sink = std::make_shared<RecordingLogger>();
  auto handle = Companion::instance()->setGlobalDelegate(sink);
  quill::util::ServiceRegistry::Clear<quill::util::logging::KLoggerFactory>();
  registerDaemonTendrilLogger();

  const auto log = quill::util::logging::KLoggers::LoggerFor<Transactor>();
  EXPECT_TRUE(log.IsTraceEnabled() && log.IsDebugEnabled() && log.IsInfoEnabled() && log.IsWarnEnabled() &&
              log.IsErrorEnabled());
  auto failure = std::make_exception_ptr(std::runtime_error("x"));
  int built = 0;
  log.Trace([&] { ++built; return std::string("t"); });
  log.Debug("d");
  log.Info("i");
  log.Warn("w", failure);
  log.Error("e", failure);
  handle.close();

  EXPECT_EQ(built, 1);  // every level is on: the lazy message is built
  ASSERT_EQ(sink->records.size(), 5u);
  std::vector<std::string> seen;
  for (const auto& r : sink->records) {
    EXPECT_THAT(r.tags, ElementsAre("Transactor"));
    seen.push_back(std::string(levelShortName(r.level)) + ":" + r.message.value_or(""));
  }
  EXPECT_THAT(seen, ElementsAre("TRC:t", "DBG:d", "INF:i", "WRN:w", "ERR:e"));
  EXPECT_EQ(sink->records[4].cause, failure);
}

TEST(DaemonTendrilLoggerTest, NamedLoggersUseTheNameAsTag) {
  auto sink = std::make_shared<RecordingLogger>();
  auto handle = Companion::instance()->setGlobalDelegate(sink);
  DaemonTendrilLogger().logger("rete").Info("ready");
  DaemonTendrilLogger().Logger("<unnamed>").Info("anonymous");
  handle.close();
  ASSERT_EQ(sink->records.size(), 2u);
  EXPECT_THAT(sink->records[0].tags, ElementsAre("rete"));
  EXPECT_THAT(sink->records[1].tags, ElementsAre("<unnamed>"));
}

}  // namespace
}  // namespace app::logger
