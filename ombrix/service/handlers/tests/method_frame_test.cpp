// The frame's catalogue of span and event levels, handler names and the text form of an answer.

#include <gtest/gtest.h>

#include "ombrix/service/handlers/method_frame.h"

namespace {

using namespace ombrix::service::handlers;
using ombrix::logging::Level;

TEST(MethodFrame, SpanAndEventLevelsByMethod) {
  struct Case {
    std::string_view method;
    std::optional<Level> span, answer, error;
  };
  for (const Case& c : std::vector<Case>{
           {"CloseFile", Level::Trace, Level::Trace, Level::Debug},
           {"Test", Level::Trace, Level::Trace, Level::Debug},
           {"ListProcesses", Level::Trace, std::nullopt, Level::Debug},
           {"LazyOpenFileOperation", Level::Trace, std::nullopt, Level::Debug},
           {"EnableVirtualSockets", Level::Debug, Level::Debug, Level::Error},
           {"EnableUnixSockets", Level::Debug, Level::Debug, Level::Error},
           {"WatchChanges", Level::Trace, std::nullopt, Level::Debug},
           {"StartProcess", Level::Trace, std::nullopt, Level::Debug},
           {"MakeAbsolutePath", std::nullopt, std::nullopt, std::nullopt},
           {"PrefetchDirectories", std::nullopt, std::nullopt, std::nullopt},
           {"Search", std::nullopt, std::nullopt, std::nullopt},
       }) {
    auto logging = LoggingOf(c.method);
    EXPECT_EQ(logging.span, c.span) << c.method;
    EXPECT_EQ(logging.return_event, c.answer) << c.method;
    EXPECT_EQ(logging.error_event, c.error) << c.method;
  }
  EXPECT_EQ(FrameOf("ListDirectoryWithAttrs").span_name, "ombrix::-grpc::list_directory_with_attrs");
  EXPECT_EQ(HandlerName("OmbrixInfo"), "ombrix_info");
  EXPECT_THROW(FrameOf("NoSuchMethod"), std::invalid_argument);
}

TEST(MethodFrame, AnswerText) {
  EXPECT_EQ(ResponseText({}, "Nothing"),
            "Response { metadata: MetadataMap { headers: {} }, message: Nothing, extensions: Extensions }");
  EXPECT_EQ(ResponseText({{"x-client-stream-resume-from", "3"}}, "Nothing"),
            "Response { metadata: MetadataMap { headers: {\"x-client-stream-resume-from\": \"3\"} }, message: Nothing, "
            "extensions: Extensions }");
}

}  // namespace
