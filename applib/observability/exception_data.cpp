#include "applib/observability/exception_data.h"

#include <cstdio>

#include "applib/observability/platform/frame_symbol.h"

namespace app::observability::corvane {

std::pair<std::string, std::string> splitFunctionName(std::string_view name) {
  // The parameter list is the group that the last ")" closes; a return type ends at the last blank
  // outside brackets. Brackets of either kind hide scopes and blanks ("(anonymous namespace)").
  size_t end = name.size();
  if (const size_t close = name.rfind(')'); close != std::string_view::npos) {
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
      if (name[i] == ')') ++depth;
      if (name[i] == '(' && --depth == 0) {
        end = i;
        break;
      }
    }
  }
  int depth = 0;
  size_t start = 0;
  size_t scope = std::string_view::npos;
  for (size_t i = 0; i < end; ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') ++depth;
    if ((c == '>' || c == ')') && depth > 0) --depth;
    if (depth != 0) continue;
    if (c == ' ') {
      start = i + 1;
      scope = std::string_view::npos;
    } else if (c == ':' && i + 1 < end && name[i + 1] == ':') {
      scope = i++;
    }
  }
  if (scope == std::string_view::npos) return {std::string(), std::string(name.substr(start, end - start))};
  return {std::string(name.substr(start, scope - start)), std::string(name.substr(scope + 2, end - scope - 2))};
}

ExceptionData::StackTraceElementData::StackTraceElementData(const boost::stacktrace::frame& ste)
    : lineNumber(-1) {
  auto symbol = platform::frameSymbol(ste);
  auto [owner, method] = splitFunctionName(symbol.functionName);
  className = std::move(owner);
  methodName = std::move(method);
  if (!symbol.sourceFile.empty()) {
    fileName = std::move(symbol.sourceFile);
    if (symbol.sourceLine > 0) lineNumber = static_cast<int32_t>(symbol.sourceLine);
  }
}

ExceptionData ExceptionData::copy(Changes changes) const {
  return ExceptionData(changes.message.value_or(message_), changes.sanitized.value_or(sanitized_),
                       changes.className.value_or(className_), changes.stackTrace.value_or(stackTrace_),
                       changes.cause.value_or(cause_));
}

void ExceptionData::appendHeader(std::string& out) const {
  out += className_;
  if (!message_.empty()) {
    out += ": ";
    out += message_;
  }
  out += '\n';
}

void ExceptionData::appendStacktraceString(std::string& out) const {
  for (const ExceptionData* at = this; at != nullptr; at = at->cause_.get()) {
    if (at != this) out += "Caused by: ";
    at->appendHeader(out);
    for (const auto& frame : at->stackTrace_) {
      out += "\tat ";
      out += frameText(*frame);
      out += '\n';
    }
  }
}

std::string ExceptionData::stackTraceToString() const {
  std::string out;
  appendStacktraceString(out);
  return out;
}

std::string ExceptionData::toString() const {
  std::string frames;
  for (const auto& frame : stackTrace_) {
    if (!frames.empty()) frames += ", ";
    char address[32];
    std::snprintf(address, sizeof address, "@%p", static_cast<const void*>(frame.get()));
    frames += "StackTraceElementData";
    frames += address;
  }
  return "ExceptionData(message=" + message_ + ", sanitized=" + (sanitized_ ? "true" : "false") +
         ", className=" + className_ + ", stackTrace=[" + frames + "], cause=" +
         (cause_ ? cause_->toString() : std::string("null")) + ")";
}

bool ExceptionData::operator==(const ExceptionData& other) const {
  if (message_ != other.message_ || sanitized_ != other.sanitized_ || className_ != other.className_ ||
      stackTrace_ != other.stackTrace_) {
    return false;
  }
  if (!cause_ || !other.cause_) return cause_ == other.cause_;
  return *cause_ == *other.cause_;
}

std::string frameText(const ExceptionData::StackTraceElementData& frame) {
  std::string location;
  if (frame.lineNumber == ExceptionData::StackTraceElementData::kNativeMethod) {
    location = "Native Method";
  } else if (frame.fileName && frame.lineNumber >= 0) {
    location = *frame.fileName + ":" + std::to_string(frame.lineNumber);
  } else if (frame.fileName) {
    location = *frame.fileName;
  } else {
    location = "Unknown Source";
  }
  return frame.className + "." + frame.methodName + "(" + location + ")";
}

}  // namespace app::observability::corvane
