#include "ombrix/service/spawning/command.h"

#include "ombrix/logging/backtrace.h"
#include "ombrix/logging/text_forms.h"

#include <mutex>
#include <string_view>
#include <vector>

#include "kernel/base/native_text.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace ombrix::service::spawning {

namespace {

std::string NamesOf(const Environment& variables) {
  std::string text = "{";
  for (const auto& [name, value] : variables) {
    if (text.size() > 1) text += ", ";
    text += logging::DebugQuote(name);
  }
  return text + "}";
}

std::string TextOf(const EnvPolicy& policy) {
  switch (policy.kind) {
    case EnvPolicy::Kind::kClear: return "Clear";
    case EnvPolicy::Kind::kInherit: return "Inherit";
    case EnvPolicy::Kind::kReplace: return "Replace { value: " + NamesOf(policy.value) + " }";
    case EnvPolicy::Kind::kMerge: return "Merge { value: " + NamesOf(policy.value) + " }";
  }
  return "";
}

}  // namespace

namespace {

std::shared_ptr<const InheritedEnvironment> FromEntries(const std::vector<std::string_view>& entries) {
  auto inherited = std::make_shared<InheritedEnvironment>();
  for (std::string_view text : entries) {
    auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    inherited->variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  inherited->entries.reserve(inherited->variables.size());
  for (const auto& [name, value] : inherited->variables) inherited->entries.push_back(name + "=" + value);
  return inherited;
}

#ifndef _WIN32
bool SameEntries(const std::vector<const char*>& seen) {
  std::size_t at = 0;
  for (char** entry = environ; entry && *entry; ++entry, ++at)
    if (at == seen.size() || seen[at] != *entry) return false;
  return at == seen.size();
}

std::shared_ptr<const InheritedEnvironment> ReadEnvironment(std::vector<const char*>& seen) {
  seen.clear();
  std::vector<std::string_view> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    seen.push_back(*entry);
    entries.emplace_back(*entry);
  }
  return FromEntries(entries);
}
#endif

}  // namespace

#ifdef _WIN32
// The system's own (UTF-16) environment, read afresh each time: the C library's copy is in the ANSI
// code page, and nothing cheap tells that the system's changed.
std::shared_ptr<const InheritedEnvironment> AgentEnvironment() {
  std::lock_guard lock(logging::EnvironmentMutex());
  const std::vector<std::string> entries = quill::util::EnvironmentEntries();
  return FromEntries(std::vector<std::string_view>(entries.begin(), entries.end()));
}
#else
std::shared_ptr<const InheritedEnvironment> AgentEnvironment() {
  static std::vector<const char*> seen;  // the entries' addresses when `cached` was read
  static std::shared_ptr<const InheritedEnvironment> cached;
  std::lock_guard lock(logging::EnvironmentMutex());
  if (!cached || !SameEntries(seen)) cached = ReadEnvironment(seen);
  return cached;
}
#endif

Environment CurrentEnvironment() { return AgentEnvironment()->variables; }

Environment BuildEnvironment(const EnvPolicy& policy) {
  switch (policy.kind) {
    case EnvPolicy::Kind::kClear: return {};
    case EnvPolicy::Kind::kInherit: return CurrentEnvironment();
    case EnvPolicy::Kind::kReplace: return policy.value;
    case EnvPolicy::Kind::kMerge: {
      auto variables = CurrentEnvironment();
      for (const auto& [name, value] : policy.value) variables[name] = value;
      return variables;
    }
  }
  return {};
}

std::string TextOf(const Command& command) {
  std::string arguments = "[";
  for (const auto& argument : command.arguments) {
    if (arguments.size() > 1) arguments += ", ";
    arguments += logging::DebugQuote(argument);
  }
  arguments += "]";
  std::string dir = command.current_dir ? "Some(" + logging::DebugQuote(*command.current_dir) + ")" : "None";
  return "Command { program: " + logging::DebugQuote(command.program) + ", arguments: " + arguments +
         ", current_dir: " + dir + ", env: " + TextOf(command.env) + " }";
}

std::string TextOf(const PtyOptions& options) {
  return "PtyOptions { rows: " + std::to_string(options.rows) + ", cols: " + std::to_string(options.cols) +
         ", echo: " + (options.echo ? "true" : "false") + ", close_stdin: " + (options.close_stdin ? "true" : "false") +
         " }";
}

}  // namespace ombrix::service::spawning
