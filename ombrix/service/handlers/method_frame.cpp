#include "ombrix/service/handlers/method_frame.h"

#include <array>
#include <cctype>

#include "ombrix/protocol/method_names.h"
#include "ombrix/protocol/text.h"

namespace ombrix::service::handlers {

namespace {

using logging::Level;

bool OneOf(std::string_view method, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    if (name == method) return true;
  return false;
}

}  // namespace

std::string HandlerName(std::string_view method) { return protocol::SnakeCase(method); }

MethodLogging LoggingOf(std::string_view method) {
  if (OneOf(method, {"MakeAbsolutePath", "PrefetchDirectories", "Search"})) return {};
  if (OneOf(method, {"EnableVirtualSockets", "EnableUnixSockets"})) return {Level::Debug, Level::Debug, Level::Error};
  auto index = FindMethodByName(method);
  bool unary = index && kMethods[*index].kind == MethodKind::kUnary;
  if (!unary || OneOf(method, {"ListProcesses", "DeleteExternalCli", "LazyOpenFileOperation"}))
    return {Level::Trace, std::nullopt, Level::Debug};
  return {Level::Trace, Level::Trace, Level::Debug};
}

std::string ResponseText(const transport::Metadata& metadata, const std::string& message_text) {
  std::string out;
  protocol::TextWriter w(out, protocol::TextStyle::kSingleLine);
  w.BeginStruct("Response");
  w.Field("metadata");
  w.BeginStruct("MetadataMap");
  w.Field("headers");
  w.BeginMap();
  for (const auto& [name, value] : metadata) {
    w.MapKey();
    w.Quoted(name);
    w.MapValue();
    w.Quoted(value);
  }
  w.EndMap();
  w.EndStruct();
  w.Field("message");
  w.Raw(message_text);
  w.Field("extensions");
  w.Raw("Extensions");
  w.EndStruct();
  return out;
}

FrameOfMethod FrameOf(std::string_view method) {
  auto index = FindMethodByName(method);
  if (!index) throw std::invalid_argument("no method " + std::string(method) + " in " + std::string(kServiceName));
  return FrameOfMethod{*index, "ombrix::-grpc::" + HandlerName(method), LoggingOf(method)};
}

std::optional<logging::Span> FrameOfMethod::OpenSpan() const {
  if (!logging.span) return std::nullopt;
  return logging::SpanIfEnabled(*logging.span, span_name, kHandlerTarget);
}

void FrameOfMethod::ReportError(const transport::Status& status) const {
  if (!logging.error_event || !logging::Enabled(*logging.error_event, kHandlerTarget)) return;
  logging::Emit(*logging.error_event, kHandlerTarget, "", {logging::Raw("error", transport::DebugString(status))});
}

}  // namespace ombrix::service::handlers
