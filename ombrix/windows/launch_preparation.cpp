#include "ombrix/windows/launch_preparation.h"

#include "ombrix/windows/environment_block.h"
#include "ombrix/windows/wide_text.h"
#include "ombrix/windows/windows_path.h"

namespace ombrix::windows {

std::vector<std::u16string> SplitSearchPath(std::u16string_view path) {
  std::vector<std::u16string> entries(1);
  bool quoted = false;
  for (char16_t unit : path) {
    if (unit == u'"') {
      quoted = !quoted;
    } else if (unit == u';' && !quoted) {
      entries.emplace_back();
    } else {
      entries.back() += unit;
    }
  }
  return entries;
}

std::vector<std::u16string> ExtensionList(const LaunchHost& host) {
  auto variable = host.Variable(u"PATHEXT");
  std::u16string list = variable && StrictUtf8Of(*variable) ? *variable : std::u16string(kDefaultPathExt);
  std::vector<std::u16string> items;
  std::size_t start = 0;
  for (;;) {
    auto end = list.find(u';', start);
    std::u16string item = list.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
    items.push_back(item.starts_with(u'.') ? item : u"." + item);
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  return items;
}

std::optional<std::u16string> FindInDirectory(const LaunchHost& host, const std::u16string& directory,
                                              const std::u16string& program) {
  std::vector<std::u16string> candidates;
  auto name = FileNameOf(program);
  if (name && HasExtension(*name)) {
    candidates.push_back(program);
  } else {
    for (const auto& item : ExtensionList(host)) candidates.push_back(item == u"." ? program : program + item);
  }
  for (const auto& candidate : candidates) {
    auto path = JoinPath(directory, candidate);
    if (host.Exists(path)) return path;
  }
  return std::nullopt;
}

std::variant<FoundProgram, WindowsFailure> FindExec(const LaunchHost& host, const std::u16string& program) {
  auto expanded = host.Expand(program);
  if (auto* failure = std::get_if<WindowsFailure>(&expanded)) return *failure;
  FoundProgram found{std::get<std::u16string>(expanded), {}};
  if (ComponentCount(found.path) > 1) {
    if (auto hit = FindInDirectory(host, u"", found.path)) found.path = *hit;
    return found;
  }
  std::vector<std::u16string> directories;
  // A directory that cannot be read is left out, rather than searched as the current directory.
  if (auto system = host.SystemDirectory()) directories.push_back(*system);
  if (auto windows = host.WindowsDirectory()) directories.push_back(*windows);
  if (auto path = host.Variable(u"PATH")) {
    for (auto& entry : SplitSearchPath(*path)) {
      auto entry_expanded = host.Expand(entry);
      if (auto* failure = std::get_if<WindowsFailure>(&entry_expanded)) {
        found.skipped.push_back({entry, *failure});
        continue;
      }
      directories.push_back(std::get<std::u16string>(entry_expanded));
    }
  }
  for (const auto& directory : directories) {
    if (auto hit = FindInDirectory(host, directory, found.path)) {
      found.path = *hit;
      return found;
    }
  }
  return found;
}

LaunchPreparation ResolveExec(const LaunchHost& host, const std::u16string& program,
                              const std::vector<std::u16string>& arguments,
                              const service::spawning::EnvPolicy& environment,
                              const std::optional<std::u16string>& working_directory) {
  auto located = FindExec(host, program);
  if (auto* failure = std::get_if<WindowsFailure>(&located)) return *failure;
  return PrepareFoundProgram(host, std::get<FoundProgram>(std::move(located)), arguments, environment, working_directory);
}

LaunchPreparation PrepareFoundProgram(const LaunchHost& host, FoundProgram found,
                                      const std::vector<std::u16string>& arguments,
                                      const service::spawning::EnvPolicy& environment,
                                      const std::optional<std::u16string>& working_directory) {
  PreparedLaunch prepared;
  prepared.skipped = std::move(found.skipped);
  if (IsBatchFile(found.path)) {
    auto line = BuildBatchCommandLine(found.path, arguments);
    if (auto* refusal = std::get_if<LaunchRefusal>(&line)) return WindowsFailure::Message(refusal->text);
    prepared.command_line = std::get<std::u16string>(std::move(line));
    auto system = host.SystemDirectory();
    if (!system || system->empty()) return WindowsFailure::Message(std::string(kNoSystemDirectory));
    prepared.application = JoinPath(*system, u"cmd.exe");
  } else {
    prepared.command_line = BuildCommandLine(found.path, arguments);
    prepared.application = found.path;
  }
  prepared.environment_block = BuildEnvironmentBlock(environment, environment.kind == service::spawning::EnvPolicy::Kind::kMerge
                                                                      ? host.OwnEnvironment()
                                                                      : std::vector<std::string>{});
  if (working_directory) prepared.working_directory = StripVerbatimPrefix(*working_directory);
  return prepared;
}

}  // namespace ombrix::windows
