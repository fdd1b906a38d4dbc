#include "applib/observability/exception_data.h"

#include <cstdio>

namespace app::observability::corvane {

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
