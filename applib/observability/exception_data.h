#pragma once
// The record of one failure in an error report: message, type, frames and chain of causes, with its
// stack-trace text in one fixed format.

#include <boost/stacktrace/frame.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::observability::corvane {

class ExceptionData {
 public:
  // One frame; frames compare equal only to themselves, so the record holds them by pointer.
  struct StackTraceElementData {
    StackTraceElementData(std::string className, std::string methodName, std::optional<std::string> fileName,
                          int32_t lineNumber)
        : className(std::move(className)),
          methodName(std::move(methodName)),
          fileName(std::move(fileName)),
          lineNumber(lineNumber) {}
    // From a captured frame: the function's qualified name split into class and method, its source
    // file and line when the frame knows them.
    explicit StackTraceElementData(const boost::stacktrace::frame& ste);

    static constexpr int32_t kNativeMethod = -2;

    std::string className;
    std::string methodName;
    std::optional<std::string> fileName;
    int32_t lineNumber;  // negative: no line; -2: native method
  };
  using Frame = std::shared_ptr<const StackTraceElementData>;

  ExceptionData(std::string message, bool sanitized, std::string className, std::vector<Frame> stackTrace,
                std::shared_ptr<const ExceptionData> cause)
      : message_(std::move(message)),
        sanitized_(sanitized),
        className_(std::move(className)),
        stackTrace_(std::move(stackTrace)),
        cause_(std::move(cause)) {}

  const std::string& message() const { return message_; }
  bool sanitized() const { return sanitized_; }
  const std::string& className() const { return className_; }
  const std::vector<Frame>& stackTrace() const { return stackTrace_; }
  const std::shared_ptr<const ExceptionData>& cause() const { return cause_; }

  // A new record with the given fields replaced.
  struct Changes {
    std::optional<std::string> message = std::nullopt;
    std::optional<bool> sanitized = std::nullopt;
    std::optional<std::string> className = std::nullopt;
    std::optional<std::vector<Frame>> stackTrace = std::nullopt;
    std::optional<std::shared_ptr<const ExceptionData>> cause = std::nullopt;
  };
  ExceptionData copy(Changes changes) const;

  // className, then ": " and the message when it is not empty, then a line feed.
  void appendHeader(std::string& out) const;
  // The header, one "\tat " line per frame, then "Caused by: " and the cause's whole text.
  void appendStacktraceString(std::string& out) const;
  std::string stackTraceToString() const;

  // "ExceptionData(message=..., sanitized=..., className=..., stackTrace=[...], cause=...)"
  std::string toString() const;

  bool operator==(const ExceptionData& other) const;

 private:
  std::string message_;
  bool sanitized_;
  std::string className_;
  std::vector<Frame> stackTrace_;
  std::shared_ptr<const ExceptionData> cause_;
};

// The demangled name of a function split at its last scope: "app::Foo::bar(int) const" gives
// {"app::Foo", "bar"}; a name without a scope has an empty class.
std::pair<std::string, std::string> splitFunctionName(std::string_view name);

// "Class.method(File.kt:42)", "(File.kt)", "(Unknown Source)" or "(Native Method)".
std::string frameText(const ExceptionData::StackTraceElementData& frame);

}  // namespace app::observability::corvane
