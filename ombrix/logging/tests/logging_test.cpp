#include "kernel/base/errors.h"
#include "ombrix/logging/backtrace.h"
#include "ombrix/logging/categories.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/subscriber.h"
#include "ombrix/logging/text_forms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace ombrix::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { lines.emplace_back(msg.payload.data(), msg.payload.size()); }
  void flush_() override {}
};

// A subscriber installed as the default, whose lines the test reads without their time-stamp.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>();
    subscriber_ = std::make_shared<CategoryFilterSubscriber>(sink_);
    previous_ = ReplaceDefaultSubscriberForTesting(subscriber_);
  }
  void TearDown() override { ReplaceDefaultSubscriberForTesting(previous_); }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& line : sink_->lines) {
      const auto blank = line.find(' ');
      out.push_back(line.substr(blank + 1));
    }
    return out;
  }

  std::vector<std::pair<OmbrixLogCategory, CategoryLevel>> AllAt(CategoryLevel level) const {
    std::vector<std::pair<OmbrixLogCategory, CategoryLevel>> pairs;
    for (const auto& c : {category::kEnvVar, category::kExec, category::kExtCli, category::kFileWatcher, category::kFs,
                          category::kFsFileContent, category::kGrpc, category::kConnMgr, category::kTunnels}) {
      pairs.emplace_back(c, level);
    }
    return pairs;
  }
  void SetCategory(const OmbrixLogCategory& which, CategoryLevel level, CategoryLevel global = CategoryLevel::Info) {
    auto pairs = AllAt(CategoryLevel::Info);
    for (auto& [c, l] : pairs) {
      if (c == which) l = level;
    }
    subscriber_->SetLogLevels(global, pairs);
    sink_->lines.clear();
  }

  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<CategoryFilterSubscriber> subscriber_;
  std::shared_ptr<CategoryFilterSubscriber> previous_;
};

TEST_F(LoggingTest, LineHasTimestampLevelTargetAndMessageOnly) {
  OMBRIX_INFO("ombrix", "hello there");
  ASSERT_EQ(sink_->lines.size(), 1u);
  EXPECT_THAT(sink_->lines[0], ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z "
                                                       "INFO ombrix hello there\n"))
      << sink_->lines[0];
}

TEST_F(LoggingTest, SpanScopeFieldsAndParents) {
  Span outer(Level::Info, "ombrix::-grpc::close_file", "ombrix_service::fs");
  SpanGuard in_outer(outer);
  Span inner(Level::Info, "step", "ombrix_service::fs", {Num("x", 12), Num("y", 9)});
  {
    SpanGuard in_inner(inner);
    OMBRIX_WARN("ombrix", "in both", {Str("path", "/a b"), Num("ok", true)});
    OMBRIX_WARN("ombrix", "explicit", {}, Parent::Of(outer));
    OMBRIX_WARN("ombrix", "root", {}, Parent::None());
  }
  inner.Record({Num("z", 1)});
  OMBRIX_WARN("ombrix", "later", {}, Parent::Of(inner));
  EXPECT_THAT(Lines(), ElementsAre("WARN ombrix ombrix::-grpc::close_file:step{x=12 y=9}: in both path=\"/a b\" ok=true\n",
                                   "WARN ombrix ombrix::-grpc::close_file: explicit\n", "WARN ombrix root\n",
                                   "WARN ombrix ombrix::-grpc::close_file:step{x=12 y=9 z=1}: later\n"));
}

TEST_F(LoggingTest, FieldNamesAndErrorSources) {
  std::vector<Field> fields{Raw("r#type", "1"), Raw("log.file", "x.rs")};
  const auto error = std::make_exception_ptr(quill::util::Error(
      "outer", std::make_exception_ptr(quill::util::Error("middle", std::make_exception_ptr(std::runtime_error("root"))))));
  AppendError(fields, "err", error);
  OMBRIX_ERROR("ombrix", "failed", fields);
  EXPECT_THAT(Lines(), ElementsAre("ERROR ombrix failed type=1 err=outer err.sources=[middle, root]\n"));
}

TEST_F(LoggingTest, MessageEscapesOnlyTheListedControls) {
  OMBRIX_INFO("ombrix", "a\x1b[31mb\tc\x07\x7f\xc2\x85" "d\ne");
  EXPECT_THAT(Lines(), ElementsAre("INFO ombrix a\\x1b[31mb\tc\\x07\\x7f\\u{85}d\ne\n"));
}

struct DecisionCase {
  const char* name;
  Level level;
  const char* target;
  const char* span;  // current span's name, or null
  bool expected;
};

TEST_F(LoggingTest, DecisionAfterGrpcRaisedToDebug) {
  SetCategory(category::kGrpc, CategoryLevel::Debug);
  const DecisionCase cases[] = {
      {"category target", Level::Debug, "ombrix::-grpc", nullptr, true},
      {"module target in grpc span", Level::Debug, "ombrix_service::fs", "ombrix::-grpc::close_file", true},
      {"trace in grpc span", Level::Trace, "ombrix_service::fs", "ombrix::-grpc::close_file", false},
      {"other category", Level::Debug, "ombrix::-fs", nullptr, false},
      {"exec in grpc span takes the more verbose", Level::Debug, "ombrix::-exec", "ombrix::-grpc::start_process", true},
      {"own info always", Level::Info, "ombrix::tcp_stream", nullptr, true},
      {"foreign warn never", Level::Warn, "h2::codec", "ombrix::-grpc::x", false},
      {"foreign error always", Level::Error, "h2::codec", nullptr, true},
  };
  for (const auto& c : cases) {
    std::optional<Span> span;
    std::optional<SpanGuard> guard;
    if (c.span) {
      span.emplace(Level::Info, c.span, "ombrix_service::x");
      guard.emplace(*span);
    }
    EXPECT_EQ(subscriber_->IsEnabled(c.level, c.target), c.expected) << c.name;
  }
}

TEST_F(LoggingTest, DecisionWithGlobalDebug) {
  SetCategory(category::kGrpc, CategoryLevel::Info, CategoryLevel::Debug);
  EXPECT_TRUE(subscriber_->IsEnabled(Level::Debug, "ombrix::tcp_stream"));
  EXPECT_TRUE(subscriber_->IsEnabled(Level::Debug, "ombrix::-fsx"));
  EXPECT_FALSE(subscriber_->IsEnabled(Level::Debug, "ombrix::-fs"));
  Span own(Level::Info, "ombrix::serving", "ombrix");
  SpanGuard guard(own);
  EXPECT_TRUE(subscriber_->IsEnabled(Level::Debug, "ombrix::-fs"));
  EXPECT_FALSE(subscriber_->IsEnabled(Level::Trace, "ombrix::-fs"));
}

TEST_F(LoggingTest, FreshSubscriberWritesInfoAndAboveOfOwnTargets) {
  for (const auto& c : ALL_LOG_CATEGORIES) {
    EXPECT_FALSE(subscriber_->IsEnabled(Level::Debug, c.target)) << c.target;
    EXPECT_TRUE(subscriber_->IsEnabled(Level::Info, c.target)) << c.target;
  }
  EXPECT_TRUE(subscriber_->IsCallsiteInteresting("ombrix_util"));
  EXPECT_FALSE(subscriber_->IsCallsiteInteresting("hyper"));
  Span own(Level::Info, "ombrix::-fs::stat", "ombrix_service::fs");
  SpanGuard guard(own);
  EXPECT_TRUE(subscriber_->IsCallsiteInteresting("hyper"));
}

TEST(CategoryOfTarget, MapsPrefixesToIndices) {
  const std::pair<const char*, std::optional<unsigned>> cases[] = {
      {"ombrix::-fs", 4},         {"ombrix::-fs::stat", 4},     {"ombrix::-fsx", std::nullopt},
      {"ombrix::-fs_other", std::nullopt}, {"ombrix::-fs_file_content", 5}, {"ombrix::-execute", 1},
      {"ombrix::-grpc::close_file", 6}, {"ombrix::-conn_mgr", 7},  {"ombrix::-tunnels", 8},
      {"ombrix::-", std::nullopt}, {"ombrix::fs", std::nullopt}, {"ombrix::-env_var", 0},
      {"ombrix::-ext_cli", 2},    {"ombrix::-file_watcher", 3},
  };
  for (const auto& [target, index] : cases) EXPECT_EQ(CategoryOfTarget(target), index) << target;
}

TEST(Categories, RegistryOrderAndDebugForm) {
  EXPECT_EQ(ALL_LOG_CATEGORIES.size(), 9u);
  EXPECT_EQ(ALL_LOG_CATEGORIES[0].target, "ombrix::-conn_mgr");
  EXPECT_EQ(ALL_LOG_CATEGORIES[0].index, 7u);
  EXPECT_EQ(DebugForm(category::kGrpc), "OmbrixLogCategory(ombrix::-grpc)");
  EXPECT_EQ(CategoryLevelFromWire(7), CategoryLevel::Info);
  EXPECT_EQ(CategoryLevelFromWire(-1), CategoryLevel::Info);
  EXPECT_EQ(CategoryLevelFromWire(2), CategoryLevel::Trace);
}

TEST_F(LoggingTest, LevelChangeStoresWordAndLogsIt) {
  auto pairs = AllAt(CategoryLevel::Info);
  pairs[6].second = CategoryLevel::Trace;  // grpc, index 6
  pairs[0].second = CategoryLevel::Debug;  // env_var, index 0
  ::setenv(kBacktraceVariable, "keep-me", 1);
  subscriber_->SetLogLevels(CategoryLevel::Debug, pairs);
  EXPECT_EQ(subscriber_->category_levels(), (2u << 12) | 1u);
  EXPECT_EQ(subscriber_->global_level(), 1u);
  EXPECT_STREQ(std::getenv(kBacktraceVariable), "keep-me");
  ::unsetenv(kBacktraceVariable);
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("INFO ombrix_util::log_util Ombrix log level changed global=Debug categories=["
                                      "(OmbrixLogCategory(ombrix::-env_var), Debug), (OmbrixLogCategory(ombrix::-exec), Info)"));
  EXPECT_THAT(lines.back(), HasSubstr("(OmbrixLogCategory(ombrix::-tunnels), Info)]\n"));
}

TEST_F(LoggingTest, AllInfoLogsNoBacktraceMessageAndLeavesEnvironment) {
  ::unsetenv(kBacktraceVariable);
  subscriber_->SetLogLevels(CategoryLevel::Info, AllAt(CategoryLevel::Info));
  EXPECT_EQ(std::getenv(kBacktraceVariable), nullptr);
  EXPECT_THAT(Lines(), ElementsAre(HasSubstr("Ombrix log level changed global=Info")));
}

TEST_F(LoggingTest, RefusedChangesLeaveLevelsAlone) {
  SetCategory(category::kFs, CategoryLevel::Debug);
  auto duplicated = AllAt(CategoryLevel::Trace);
  duplicated[8].first = category::kExec;
  subscriber_->SetLogLevels(CategoryLevel::Trace, duplicated);
  auto missing = AllAt(CategoryLevel::Trace);
  missing.erase(missing.begin() + 3);
  subscriber_->SetLogLevels(CategoryLevel::Trace, missing);
  EXPECT_EQ(subscriber_->category_levels(), 1u << 8);
  EXPECT_EQ(subscriber_->global_level(), 0u);
  EXPECT_THAT(Lines(), ElementsAre("ERROR ombrix_util::log_util Bug. Log level category is not registered in "
                                   "ALL_LOG_CATEGORIES category=OmbrixLogCategory(ombrix::-exec)\n",
                                   "ERROR ombrix_util::log_util Log level categories are not specified for all "
                                   "categories remaining_categories={OmbrixLogCategory(ombrix::-file_watcher)}\n"));
}

TEST_F(LoggingTest, LogLevelRequestTakesEachFieldForItsCategory) {
  LogLevelRequestValues request;
  request.global = 1;
  request.fs = 2;               // index 4
  request.conn_mgr = 1;         // index 7, though it sorts first
  request.tunnels = 7;          // out of range: Info
  request.fs_file_content = -1;  // negative: Info
  ApplyLogLevelRequest(*subscriber_, request);
  EXPECT_EQ(subscriber_->category_levels(), (2u << 8) | (1u << 14));
  EXPECT_EQ(subscriber_->global_level(), 1u);
  const auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("(OmbrixLogCategory(ombrix::-grpc), Info), (OmbrixLogCategory(ombrix::-conn_mgr), "
                                      "Debug), (OmbrixLogCategory(ombrix::-tunnels), Info)]"));
}

TEST(TextForms, DebugQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/a b", "\"/tmp/a b\""},
      {"q\"\\", "\"q\\\"\\\\\""},
      {std::string("t\tr\rn\nz\0", 8), "\"t\\tr\\rn\\nz\\0\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"e\xcc\x81", "\"e\\u{301}\""},
      {"zw\xe2\x80\x8bsp \xef\xbb\xbf \xf0\x9f\x98\x80", "\"zw\\u{200b}sp \\u{feff} \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", "\"bad\\xFF\\xC3\""},
      // No-break and other spaces, separators, format characters, unassigned code points.
      {"a\xc2\xa0" "b\xe2\x80\xa8" "c\xe2\x80\xaf" "d\xc2\xad" "e\xcd\xb8", "\"a\\u{a0}b\\u{2028}c\\u{202f}d\\u{ad}e\\u{378}\""},
      // Marks that extend a grapheme, also outside the basic combining blocks; printable scripts stay.
      {"\xe0\xa4\x95\xe0\xa4\xbf\xe2\x80\x8c\xd7\x90", "\"\xe0\xa4\x95\xe0\xa4\xbf\\u{200c}\xd7\x90\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(DebugQuote(in), out);
}

TEST(TextForms, IsValidUtf8) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},          {"plain", true},        {"\xc3\xa9", true},       {"\xf0\x9f\x98\x80", true},
      {"\xff", false},     {"\xc0\x80", false},    {"\xed\xa0\x80", false},  {"\xe2\x82", false},
      {"\xf4\x90\x80\x80", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidUtf8(text), valid) << ::testing::PrintToString(text);
}

TEST(TextForms, OsErrorText) { EXPECT_EQ(OsErrorText(2), "No such file or directory (os error 2)"); }

TEST(DescriptorSink, WritesWholeLinesAndSwallowsClosedDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  CategoryFilterSubscriber to_pipe(MakeDescriptorSink(fds[1]));
  to_pipe.Event(Level::Info, "ombrix", "one", {});
  ::close(fds[1]);
  char buffer[256] = {};
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_THAT(std::string(buffer, static_cast<size_t>(n)), ::testing::EndsWith(" INFO ombrix one\n"));

  const int closed = ::open("/dev/null", O_WRONLY);
  ::close(closed);
  CategoryFilterSubscriber to_closed(MakeDescriptorSink(closed));
  to_closed.Event(Level::Error, "ombrix", "lost", {});  // must neither throw nor crash
}

}  // namespace
}  // namespace ombrix::logging
