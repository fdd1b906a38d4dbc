#include "applib/observability/exception_data.h"

#include <gtest/gtest.h>

#include <exception>

namespace app::observability::corvane {
namespace {

using Frame = ExceptionData::StackTraceElementData;

ExceptionData::Frame frame(std::optional<std::string> file, int32_t line) {
  return std::make_shared<const Frame>("a.B", "run", std::move(file), line);
}

TEST(ExceptionDataTest, FrameLocations) {
  struct Case {
    std::optional<std::string> file;
    int32_t line;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"B.kt", 42, "a.B.run(B.kt:42)"},
      {"B.kt", 0, "a.B.run(B.kt:0)"},
      {"B.kt", -1, "a.B.run(B.kt)"},
      {std::nullopt, 42, "a.B.run(Unknown Source)"},
      {std::nullopt, -1, "a.B.run(Unknown Source)"},
      {"B.kt", -2, "a.B.run(Native Method)"},
  };
  for (const auto& c : cases) EXPECT_EQ(frameText(*frame(c.file, c.line)), c.expected);
}

TEST(ExceptionDataTest, FunctionNamesSplitIntoClassAndMethod) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"app::Foo::bar(int) const", "app::Foo", "bar"},
      {"std::terminate()", "std", "terminate"},
      {"main", "", "main"},
      {"void ns::Box<std::pair<int, long> >::put<a::B>(a::B&&)", "ns::Box<std::pair<int, long> >", "put<a::B>"},
      {"ns::(anonymous namespace)::run()", "ns::(anonymous namespace)", "run"},
      {"", "", ""},
  };
  for (const auto& [name, owner, method] : cases) {
    EXPECT_EQ(splitFunctionName(name), std::make_pair(owner, method)) << name;
  }
}

#if !defined(_WIN32)
TEST(ExceptionDataTest, CapturedFrameNamesItsFunction) {
  // A function of the shared C++ run time has a symbol that the frame can resolve.
  const boost::stacktrace::frame captured(&std::terminate);
  const Frame data(captured);
  EXPECT_EQ(data.className, "std");
  EXPECT_EQ(data.methodName, "terminate");
  if (!data.fileName) {
    EXPECT_EQ(frameText(data), "std.terminate(Unknown Source)");
  }
}
#else
TEST(ExceptionDataTest, CapturedFrameNamesItsFunctionAndSourceFromTheProgramsDebugInformation) {
  // The program links the C++ run time statically; its own functions carry debug information, which
  // the system's symbol reader resolves.
  const boost::stacktrace::frame captured(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(&splitFunctionName));
  const Frame data(captured);
  EXPECT_EQ(data.methodName, "splitFunctionName");
  ASSERT_TRUE(data.fileName);
  EXPECT_TRUE(data.fileName->ends_with("exception_data.cpp")) << *data.fileName;
  EXPECT_GT(data.lineNumber, 0);
}
#endif

TEST(ExceptionDataTest, EmptyRecordIsHeaderOnly) {
  ExceptionData data("", false, "x.Failure", {}, nullptr);
  EXPECT_EQ(data.stackTraceToString(), "x.Failure\n");
}

TEST(ExceptionDataTest, MessageIsNeverTrimmedOrEscaped) {
  ExceptionData data(" two\nlines ", false, "x.F", {}, nullptr);
  EXPECT_EQ(data.stackTraceToString(), "x.F:  two\nlines \n");
}

TEST(ExceptionDataTest, ChainOfThreeWithFullFramesEach) {
  auto shared = frame("S.kt", 1);
  auto root = std::make_shared<const ExceptionData>("root", false, "c.Root", std::vector{shared}, nullptr);
  auto middle = std::make_shared<const ExceptionData>("", false, "c.Middle", std::vector{frame("M.kt", 2), shared}, root);
  ExceptionData top("top", true, "c.Top", {frame(std::nullopt, 3)}, middle);
  EXPECT_EQ(top.stackTraceToString(),
            "c.Top: top\n"
            "\tat a.B.run(Unknown Source)\n"
            "Caused by: c.Middle\n"
            "\tat a.B.run(M.kt:2)\n"
            "\tat a.B.run(S.kt:1)\n"
            "Caused by: c.Root: root\n"
            "\tat a.B.run(S.kt:1)\n");
}

TEST(ExceptionDataTest, EqualityUsesFrameIdentity) {
  auto f = frame("F.kt", 1);
  ExceptionData a("m", false, "c.E", {f}, nullptr);
  ExceptionData sameFrames("m", false, "c.E", {f}, nullptr);
  ExceptionData lookAlikeFrames("m", false, "c.E", {frame("F.kt", 1)}, nullptr);
  EXPECT_EQ(a, sameFrames);
  EXPECT_EQ(a, a.copy({}));
  EXPECT_NE(a, lookAlikeFrames);

  auto sanitized = a.copy({.message = "<redacted>", .sanitized = true});
  EXPECT_EQ(sanitized.message(), "<redacted>");
  EXPECT_TRUE(sanitized.sanitized());
  EXPECT_EQ(sanitized.stackTrace(), a.stackTrace());
  EXPECT_NE(sanitized, a);
}

TEST(ExceptionDataTest, TextForm) {
  auto cause = std::make_shared<const ExceptionData>("in", false, "c.In", std::vector<ExceptionData::Frame>{}, nullptr);
  ExceptionData data("out", true, "c.Out", {}, cause);
  EXPECT_EQ(data.toString(),
            "ExceptionData(message=out, sanitized=true, className=c.Out, stackTrace=[], cause=ExceptionData(message=in, "
            "sanitized=false, className=c.In, stackTrace=[], cause=null))");
}

}  // namespace
}  // namespace app::observability::corvane
