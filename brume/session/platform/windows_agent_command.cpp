#include "brume/session/platform/windows_agent_command.h"

#include "brume/session/start_errors.h"

#include "kernel/base/utf8.h"

namespace brume::session::windows_command {
namespace {

constexpr size_t kBatchLimit = 65536;

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

bool same_name(const std::string& a, const char* b) { return lower(a) == lower(b); }

struct Context {
  std::vector<std::string> dirs;
  std::vector<std::string> extensions;
  std::string cwd;
};

const std::string* variable(const Environment& env, const char* name) {
  for (const auto& [key, value] : env)
    if (same_name(key, name)) return &value;
  return nullptr;
}

std::vector<std::string> split_path_list(const std::string& value) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') quoted = !quoted;
    else if (c == ';' && !quoted) {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

Context make_context(const Environment& env, const std::string& cwd) {
  Context context{{}, {}, cwd};
  if (const auto* path = variable(env, "PATH")) context.dirs = split_path_list(*path);
  const auto* pathext = variable(env, "PATHEXT");
  std::string list = pathext && !pathext->empty() ? *pathext : ".COM;.EXE;.BAT;.CMD";
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string piece = list.substr(start, end - start);
    if (piece.size() >= 2 && piece[0] == '.') context.extensions.push_back(lower(piece.substr(1)));
    start = end + 1;
  }
  return context;
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && is_separator(dir.back())) return dir + name;
  return dir + "\\" + name;
}

bool has_drive(const std::string& p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

bool is_absolute(const std::string& p) { return (has_drive(p) && p.size() >= 3 && is_separator(p[2])) || (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])); }

std::string file_name(const std::string& path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string parent(const std::string& path) {
  size_t at = path.find_last_of("\\/");
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

// The text after the last dot of the file name, if any.
std::optional<std::string> extension(const std::string& path) {
  std::string name = file_name(path);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// A name under the working directory. A drive-relative name ("C:agent") is relative to the current
// directory of its drive, which is the working directory only when that lies on the same drive.
std::string under_working_directory(const std::string& cwd, const std::string& name) {
  if (!has_drive(name)) return join(cwd, name);
  if (has_drive(cwd) && lower(cwd.substr(0, 1)) == lower(name.substr(0, 1))) return join(cwd, name.substr(2));
  return name;
}

std::optional<std::string> search_program(const Context& context, const std::string& name, const Files& files) {
  // A drive letter is a component of its own, so "C:agent" is no plain name.
  bool plain = !has_drive(name) && name.find_first_of("\\/") == std::string::npos;
  std::vector<std::string> candidates;
  if (!plain) candidates.push_back(is_absolute(name) ? name : under_working_directory(context.cwd, name));
  else
    for (const auto& dir : context.dirs) candidates.push_back(join(dir, name));
  for (const auto& candidate : candidates) {
    auto ext = extension(candidate);
    bool listed = false;
    if (ext && quill::util::IsValidUtf8(*ext) && !context.extensions.empty())
      for (const auto& e : context.extensions) listed = listed || lower(*ext) == e;
    if (listed) {
      if (files.is_file(candidate)) return candidate;
      continue;
    }
    for (const auto& e : context.extensions)
      if (files.is_file(candidate + "." + e)) return candidate + "." + e;
  }
  return std::nullopt;
}

std::optional<std::string> launcher_target(const std::string& text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end == std::string::npos ? text.size() + 1 : end + 1;
    if (line.find("%*") == std::string::npos) continue;
    size_t quote = line.rfind("\"%dp0%");
    if (quote == std::string::npos) continue;
    size_t close = line.find('"', quote + 1);
    if (close == std::string::npos) continue;
    std::string quoted = line.substr(quote + 1, close - quote - 1);
    std::string rest = quoted.substr(5);
    size_t first = rest.find_first_not_of("\\/");
    rest = first == std::string::npos ? std::string() : rest.substr(first);
    if (rest.empty() || rest.find('%') != std::string::npos) continue;
    return rest;
  }
  return std::nullopt;
}

Resolved fail(ErrorKind kind, std::string message) { return {false, {}, kind, std::move(message)}; }

}  // namespace

Resolved resolve_agent_command(const std::vector<std::string>& command, const Environment& env,
                               const std::string& cwd, const Files& files) {
  if (command.empty()) return fail(ErrorKind::InvalidInput, "the command of the agent is empty");
  Context context = make_context(env, cwd);
  auto found = search_program(context, command[0], files);
  if (!found) return fail(ErrorKind::NotFound, "no executable " + command[0] + " is found");
  std::vector<std::string> args(command.begin() + 1, command.end());
  auto ext = extension(*found);
  if (!ext || (lower(*ext) != "cmd" && lower(*ext) != "bat")) {
    std::vector<std::string> argv{*found};
    argv.insert(argv.end(), args.begin(), args.end());
    return {true, argv, {}, {}};
  }
  Resolved unsupported = fail(ErrorKind::Unsupported, "the batch file " + *found +
                                                          " names no executable or script that brume-session can start "
                                                          "without cmd.exe");
  auto text = files.read_prefix(*found, kBatchLimit);
  std::string dir = parent(*found);
  if (!text || !quill::util::IsValidUtf8(*text) || dir.empty()) return unsupported;
  auto rest = launcher_target(*text);
  if (!rest) return unsupported;
  std::string target = join(dir, *rest);
  std::string target_ext = lower(extension(target).value_or(""));
  std::vector<std::string> argv;
  if (target_ext == "exe" || target_ext == "com") {
    argv.push_back(target);
  } else if (target_ext == "js" || target_ext == "cjs" || target_ext == "mjs") {
    std::string beside = join(dir, "node.exe");
    auto runner = files.is_file(beside) ? std::optional<std::string>(beside) : search_program(context, "node", files);
    if (!runner) return unsupported;
    argv = {*runner, target};
  } else {
    return unsupported;
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return {true, argv, {}, {}};
}

ResolvedWide resolve_agent_command(const std::vector<windows_text::Wide>& command, const windows_text::WidePairs& env,
                                   const windows_text::Wide& cwd, const Files& files) {
  std::vector<std::string> narrow_command;
  for (const auto& item : command) narrow_command.push_back(windows_text::wtf8(item));
  Environment narrow_env;
  for (const auto& [name, value] : env) narrow_env.emplace_back(windows_text::wtf8(name), windows_text::wtf8(value));
  auto resolved = resolve_agent_command(narrow_command, narrow_env, windows_text::wtf8(cwd), files);
  ResolvedWide out{resolved.ok, {}, resolved.kind, {}};
  for (const auto& item : resolved.argv) out.argv.push_back(windows_text::widen(item));
  // Messages are for people: an unpaired surrogate shows as U+FFFD.
  out.message = windows_text::display(windows_text::widen(resolved.message));
  return out;
}

std::optional<CommandError> launch_refusal(const ResolvedWide& resolved) {
  if (resolved.ok || resolved.kind != ErrorKind::Unsupported) return std::nullopt;
  return CommandError{resolved.message, "unsupported_command", 2};
}

CommandError agent_start_error(const std::vector<windows_text::Wide>& command, const std::string& message) {
  std::vector<std::string> items;
  for (const auto& item : command) items.push_back(windows_text::display(item));
  return session::agent_start_error(items, message);
}

}  // namespace brume::session::windows_command
