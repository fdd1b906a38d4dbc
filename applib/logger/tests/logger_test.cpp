#include "applib/logger/logger.h"
#include "applib/logger/recording_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <sstream>
#include <string_view>
#include <thread>

#include "applib/logger/failure_text.h"

namespace app::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::exception_ptr failureWith(std::optional<std::string> message) {
  return std::make_exception_ptr(message ? quill::util::IllegalStateException(*message)
                                         : quill::util::IllegalStateException(std::nullopt, nullptr));
}

TEST(LevelTest, ValuesAreMostSevereFirstWithShortNames) {
  std::vector<std::string> names;
  for (Level level : kLevelValues) names.push_back(std::string(levelName(level)) + "/" + std::string(levelShortName(level)));
  EXPECT_THAT(names, ElementsAre("ERROR/ERR", "WARN/WRN", "INFO/INF", "DEBUG/DBG", "TRACE/TRC"));
  EXPECT_LT(Level::ERROR, Level::TRACE);
}

TEST(LogMessageTest, TextFormEqualityAndHash) {
  LogMessage message{{"worker"}, Level::ERROR, "boom", nullptr};
  EXPECT_EQ(toString(message), "LogMessage(tags=[worker], level=ERROR, message=boom, cause=null)");
  EXPECT_EQ(toString(LogMessage{{}, Level::INFO, std::nullopt, nullptr}),
            "LogMessage(tags=[], level=INFO, message=null, cause=null)");

  auto cause = failureWith("x");
  LogMessage a{{"a", "b"}, Level::WARN, "m", cause};
  LogMessage same{{"a", "b"}, Level::WARN, "m", cause};
  LogMessage otherCause{{"a", "b"}, Level::WARN, "m", failureWith("x")};
  EXPECT_EQ(a, same);
  EXPECT_EQ(hashCode(a), hashCode(same));
  EXPECT_NE(a, otherCause);  // an equal-looking but different failure object
  EXPECT_NE(a, (LogMessage{{"a"}, Level::WARN, "m", cause}));
}

TEST(ShorthandTest, EachFormBuildsOneUntaggedRecord) {
  RecordingLogger sink;
  auto cause = failureWith("c");
  sink.error("e");
  sink.error(cause);
  sink.warn("w", cause);
  sink.info("i");
  sink.debug([] { return std::string("lazy"); });
  sink.trace(std::nullopt, cause);
  sink.log(Level::DEBUG, "d", nullptr);
  ASSERT_EQ(sink.records.size(), 7u);
  EXPECT_EQ(sink.records[0], (LogMessage{{}, Level::ERROR, "e", nullptr}));
  EXPECT_EQ(sink.records[1], (LogMessage{{}, Level::ERROR, std::nullopt, cause}));
  EXPECT_EQ(sink.records[2], (LogMessage{{}, Level::WARN, "w", cause}));
  EXPECT_EQ(sink.records[3], (LogMessage{{}, Level::INFO, "i", nullptr}));
  EXPECT_EQ(sink.records[4], (LogMessage{{}, Level::DEBUG, "lazy", nullptr}));
  EXPECT_EQ(sink.records[5], (LogMessage{{}, Level::TRACE, std::nullopt, cause}));
  EXPECT_EQ(sink.records[6], (LogMessage{{}, Level::DEBUG, "d", nullptr}));
}

TEST(ShorthandTest, FailingLazyDebugLogsNothing) {
  RecordingLogger sink;
  EXPECT_THROW(sink.debug([]() -> std::string { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_TRUE(sink.records.empty());
}

TEST(TaggingTest, ViewsDoNotNestAndReplaceRecordTags) {
  auto base = std::make_shared<RecordingLogger>();
  auto a = tag(base, "a");
  auto ab = tag(a, "b");
  EXPECT_EQ(ab->base(), base);
  EXPECT_THAT(ab->tags(), ElementsAre("a", "b"));
  EXPECT_THAT(a->tags(), ElementsAre("a"));  // receiver unchanged

  ab->log(LogMessage{{"own", "tags"}, Level::INFO, "m", nullptr});
  ASSERT_EQ(base->records.size(), 1u);
  EXPECT_THAT(base->records[0].tags, ElementsAre("a", "b"));

  auto onCompanion = taggedLogger("b");
  EXPECT_EQ(onCompanion->base(), Companion::instance());
  EXPECT_THAT(onCompanion->tags(), ElementsAre("b"));
}

TEST(TaggingTest, EmptyTagListIsRejected) {
  try {
    TaggedLogger view(std::make_shared<RecordingLogger>(), {});
    FAIL();
  } catch (const quill::util::IllegalArgumentException& e) {
    EXPECT_STREQ(e.what(), "tags must not be empty");
  }
}

// "2026-03-01 14:05:09.042": local date and time to the millisecond, no zone.
bool isTimeStamp(std::string_view text) {
  constexpr std::string_view kShape = "0000-00-00 00:00:00.000";
  if (text.size() != kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != kShape[i]) return false;
  }
  return true;
}

// The default sink's line, with the time stamp checked for shape and then cut off.
std::string printed(const LogMessage& message) {
  std::ostringstream out;
  PrintStreamLogger(out).log(message);
  std::string text = out.str();
  EXPECT_TRUE(isTimeStamp(text.substr(0, 23)) && text.substr(23, 2) == " [") << text;
  return text.substr(24);
}

// The expected text of a record: each given line ended by the platform's line separator, which the
// default sink writes (CR LF on Windows); a line feed inside a message is the message's own.
std::string ended(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto line : lines) {
    text += line;
    text += kLineSeparator;
  }
  return text;
}

TEST(PrintStreamLoggerTest, LineFormats) {
  struct Case {
    LogMessage message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"ssh", "pool"}, Level::WARN, "connection lost", nullptr}, ended({"[WRN] [ssh, pool] connection lost"})},
      {{{}, Level::INFO, "starting", nullptr}, ended({"[INF]  starting"})},
      {{{}, Level::DEBUG, std::nullopt, nullptr}, ended({"[DBG] "})},
      {{{"t"}, Level::INFO, "two\nlines", nullptr}, ended({"[INF] [t] two\nlines"})},
      {{{}, Level::INFO, "m", failureWith(std::nullopt)}, ended({"[INF]  m quill::util::IllegalStateException: null"})},
      {{{}, Level::TRACE, std::nullopt, failureWith("bad")}, ended({"[TRC]  quill::util::IllegalStateException: bad"})},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(c.message), c.expected) << toString(c.message);
}

TEST(PrintStreamLoggerTest, ErrorCauseIsFullReportFollowedByEmptyLine) {
  auto inner = std::make_exception_ptr(std::runtime_error("disk"));
  auto outer = std::make_exception_ptr(quill::util::IllegalStateException("save failed", inner));
  EXPECT_EQ(printed(LogMessage{{"db"}, Level::ERROR, "oops", outer}),
            ended({"[ERR] [db] oops quill::util::IllegalStateException: save failed", "Caused by: std::runtime_error: disk", ""}));
  EXPECT_EQ(printed(LogMessage{{}, Level::WARN, std::nullopt, failureWith(std::nullopt)}),
            ended({"[WRN]  quill::util::IllegalStateException", ""}));
}

TEST(PrintStreamLoggerTest, WindowsLineSeparatorEndsEveryLine) {
  std::ostringstream out;
  auto cause = std::make_exception_ptr(quill::util::IllegalStateException("outer", std::make_exception_ptr(std::runtime_error("inner"))));
  PrintStreamLogger(out, "\r\n").log(LogMessage{{}, Level::ERROR, "m", cause});
  EXPECT_EQ(out.str().substr(24),
            "[ERR]  m quill::util::IllegalStateException: outer\r\nCaused by: std::runtime_error: inner\r\n\r\n");
}

TEST(PrintStreamLoggerTest, ConcurrentRecordsNeverInterleave) {
  std::ostringstream out;
  auto sink = std::make_shared<PrintStreamLogger>(out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) sink->info(std::string(50, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(out.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    if (kLineSeparator == "\r\n") {
      ASSERT_TRUE(line.ends_with('\r')) << line;
      line.pop_back();
    }
    ASSERT_EQ(line.size(), 23u + 8 + 50) << line;
    EXPECT_TRUE(isTimeStamp(line.substr(0, 23))) << line;
    EXPECT_EQ(line.substr(23, 8), " [INF]  ");
    const char c = line[31];
    EXPECT_TRUE(c >= 'a' && c <= 'd' && line.substr(31) == std::string(50, c)) << line;
  }
  EXPECT_EQ(count, 800);
}

class GlobalDelegateTest : public ::testing::Test {
 protected:
  std::shared_ptr<Logger> original = Companion::instance()->globalDelegate();
  void TearDown() override { EXPECT_EQ(Companion::instance()->globalDelegate(), original); }
};

TEST_F(GlobalDelegateTest, RecordsReachInstalledDelegateAndNestedHandlesRestoreInOrder) {
  auto a = std::make_shared<RecordingLogger>();
  auto b = std::make_shared<RecordingLogger>();
  auto logger = taggedLogger("x");
  auto handleA = Companion::instance()->setGlobalDelegate(a);
  logger->info("to a");
  auto handleB = Companion::instance()->setGlobalDelegate(b);
  logger->info("to b");
  handleB.close();
  logger->info("to a again");
  handleA.close();
  ASSERT_EQ(a->records.size(), 2u);
  EXPECT_EQ(a->records[1].message, "to a again");
  ASSERT_EQ(b->records.size(), 1u);
  EXPECT_THAT(b->records[0].tags, ElementsAre("x"));
}

TEST_F(GlobalDelegateTest, ClosingOutOfOrderRaisesButRestoresPrevious) {
  auto a = std::make_shared<RecordingLogger>();
  auto b = std::make_shared<RecordingLogger>();
  auto handleA = Companion::instance()->setGlobalDelegate(a);
  auto handleB = Companion::instance()->setGlobalDelegate(b);
  try {
    handleA.close();
    FAIL();
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_THAT(e.what(), StartsWith("Unexpected delegate before restoring to PrintStreamLogger: Recording"));
  }
  EXPECT_EQ(Companion::instance()->globalDelegate(), original);
  // Closing twice fails the second time and leaves the previous delegate in place.
  EXPECT_THROW(handleA.close(), quill::util::IllegalStateException);
  EXPECT_EQ(Companion::instance()->globalDelegate(), original);
  // B's handle now puts A back (and reports the exchange); closing A once more finds A and is quiet.
  EXPECT_THROW(handleB.close(), quill::util::IllegalStateException);
  EXPECT_EQ(Companion::instance()->globalDelegate(), a);
  EXPECT_NO_THROW(handleA.close());
}

TEST(HttpClientLoggerTest, LinesBecomeTraceRecordsWithTheViewsTags) {
  auto base = std::make_shared<RecordingLogger>();
  HttpClientLogger adapter(tag(base, "toolagent"));
  adapter.log("> GET /");
  ASSERT_EQ(base->records.size(), 1u);
  EXPECT_EQ(base->records[0], (LogMessage{{"toolagent"}, Level::TRACE, "> GET /", nullptr}));
}

TEST(LoggedErrorTest, CarriesMessageCauseAndFlag) {
  auto cause = failureWith("inner");
  LoggedError withMessage("task 'x' failed", cause, true);
  EXPECT_TRUE(withMessage.sanitized());
  EXPECT_EQ(withMessage.message(), "task 'x' failed");
  EXPECT_EQ(withMessage.cause(), cause);
  LoggedError bare(std::nullopt, cause, false);
  EXPECT_FALSE(bare.message().has_value());
  EXPECT_EQ(failureText(std::make_exception_ptr(bare)), "app::logger::LoggedError");
}

}  // namespace
}  // namespace app::logger
