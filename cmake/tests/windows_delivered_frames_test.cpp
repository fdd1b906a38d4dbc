// A failure report of a delivered Windows program names its functions: the program runs as it is
// delivered (stripped, its symbols in "<program>.debug" beside it), built with the product's options,
// and the frames it captures are turned into the report's "\tat <class>.<method>(<file>:<line>)" lines.
#include <windows.h>

#include <boost/stacktrace/stacktrace.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "applib/observability/exception_data.h"

namespace velmora_delivered_frames {

using app::observability::corvane::ExceptionData;

std::wstring ownPath() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Two frames of the program's own code, each kept a frame of its own (no inlining, no tail call).
__attribute__((noinline)) std::vector<ExceptionData::Frame> captureFailureFrames() {
  const boost::stacktrace::stacktrace trace;
  std::vector<ExceptionData::Frame> frames;
  for (const auto& frame : trace) frames.push_back(std::make_shared<const ExceptionData::StackTraceElementData>(frame));
  asm volatile("" ::: "memory");
  return frames;
}

__attribute__((noinline)) std::vector<ExceptionData::Frame> failingStep() {
  auto frames = captureFailureFrames();
  asm volatile("" ::: "memory");
  return frames;
}

TEST(DeliveredFrames, ProgramRunsStrippedWithItsDebugFileBeside) {
  // Strip takes out the symbol table (and the debug sections, which the build checks).
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(::GetModuleHandleW(nullptr));
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(reinterpret_cast<const char*>(dos) + dos->e_lfanew);
  EXPECT_EQ(nt->FileHeader.NumberOfSymbols, 0u);
  const std::wstring debugFile = ownPath() + L".debug";
  EXPECT_NE(::GetFileAttributesW(debugFile.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(DeliveredFrames, FailureReportNamesTheFunctionsAndTheirLines) {
  const auto frames = failingStep();
  const ExceptionData report("the step failed", false, "x.StepFailure", frames, nullptr);
  const std::string text = report.stackTraceToString();
  SCOPED_TRACE(text);

  // The innermost frames are the stack-trace library's own; the two functions follow in order.
  auto at = [&](const std::string& method) {
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i]->methodName == method) return static_cast<int>(i);
    }
    return -1;
  };
  const int inner = at("captureFailureFrames");
  const int outer = at("failingStep");
  ASSERT_GE(inner, 0);
  ASSERT_EQ(outer, inner + 1);
  for (const int i : {inner, outer}) {
    EXPECT_EQ(frames[i]->className, "velmora_delivered_frames") << frames[i]->methodName;
    ASSERT_TRUE(frames[i]->fileName) << frames[i]->methodName;
    EXPECT_TRUE(frames[i]->fileName->ends_with("windows_delivered_frames_test.cpp")) << *frames[i]->fileName;
    EXPECT_GT(frames[i]->lineNumber, 0);
  }
  EXPECT_NE(text.find("\tat "), std::string::npos);
  EXPECT_NE(text.find("\tat velmora_delivered_frames.captureFailureFrames(" + *frames[inner]->fileName + ":"),
            std::string::npos);
}

}  // namespace velmora_delivered_frames
