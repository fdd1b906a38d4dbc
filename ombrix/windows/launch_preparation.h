#pragma once
// The preparation of a Windows process start: the program found (variables expanded; the system
// directory, the Windows directory and PATH searched; PATHEXT extensions tried), the command line
// (a batch file through the command interpreter), the environment block and the working directory.
// What it reads of the host goes through LaunchHost, so that the rules are tested anywhere.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/service/spawning/command.h"
#include "ombrix/windows/command_line.h"
#include "ombrix/windows/windows_error.h"

namespace ombrix::windows {

class LaunchHost {
 public:
  virtual ~LaunchHost() = default;
  // Whether the attributes of `path` can be read without following a final link.
  virtual bool Exists(const std::u16string& path) const = 0;
  // None when the directory cannot be read: that step of the search is skipped.
  virtual std::optional<std::u16string> SystemDirectory() const = 0;
  virtual std::optional<std::u16string> WindowsDirectory() const = 0;
  virtual std::optional<std::u16string> Variable(const std::u16string& name) const = 0;
  // The text with its %NAME% references expanded.
  virtual std::variant<std::u16string, WindowsFailure> Expand(const std::u16string& text) const = 0;
  // The agent's own environment as "name=value" entries (read for a merge).
  virtual std::vector<std::string> OwnEnvironment() const = 0;
};

inline constexpr std::u16string_view kDefaultPathExt = u".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";

// PATH entries by the Windows rules: ";" separates, double quotes are removed, a quoted part may
// hold ";"; empty entries stay (the empty directory).
std::vector<std::u16string> SplitSearchPath(std::u16string_view path);
// PATHEXT when set and valid, else the default; each item starting with "." (an empty one is ".").
std::vector<std::u16string> ExtensionList(const LaunchHost& host);
// The first candidate of `program` in `directory` that exists.
std::optional<std::u16string> FindInDirectory(const LaunchHost& host, const std::u16string& directory,
                                              const std::u16string& program);

// A PATH entry skipped because it could not be expanded (the caller logs it).
struct SkippedPathEntry {
  std::u16string entry;
  WindowsFailure failure;
};

struct FoundProgram {
  std::u16string path;  // the expanded program itself when nothing was found
  std::vector<SkippedPathEntry> skipped;
};

std::variant<FoundProgram, WindowsFailure> FindExec(const LaunchHost& host, const std::u16string& program);

struct PreparedLaunch {
  std::u16string application;
  std::u16string command_line;
  std::optional<std::u16string> working_directory;
  std::optional<std::u16string> environment_block;
  std::vector<SkippedPathEntry> skipped;
};

using LaunchPreparation = std::variant<PreparedLaunch, WindowsFailure>;

// The preparation once the program is found (FindExec): the command line (a batch file through the
// command interpreter), the environment block and the working directory.
LaunchPreparation PrepareFoundProgram(const LaunchHost& host, FoundProgram found,
                                      const std::vector<std::u16string>& arguments,
                                      const service::spawning::EnvPolicy& environment,
                                      const std::optional<std::u16string>& working_directory);

LaunchPreparation ResolveExec(const LaunchHost& host, const std::u16string& program,
                              const std::vector<std::u16string>& arguments,
                              const service::spawning::EnvPolicy& environment,
                              const std::optional<std::u16string>& working_directory);

}  // namespace ombrix::windows
