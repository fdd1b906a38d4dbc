#pragma once
// Loading a shared library by its full path and resolving its entry points by name.

#include <optional>
#include <string>
#include <vector>

#include "brume/session/errors.h"

namespace brume::session {

// The module handle, or the system's failure text.
Result<void*, Failure> load_library_by_path(const std::string& path);
// The symbol, or the failure text of the lookup.
Result<void*, Failure> library_symbol(void* module, const char* name);
// The file name of the screen library beside the executable.
extern const char* const kScreenLibraryFile;
// The full path of this program's executable.
IoResult<std::string> executable_path();
// The platform's path rules, on paths as UTF-8 text: an environment variable's value (none when
// unset), a path made absolute and normal, the folder of a full path, and a name inside a folder.
std::optional<std::string> environment_text(const char* name);
IoResult<std::string> absolute_path(const std::string& path);
std::optional<std::string> parent_directory(const std::string& path);
std::string path_in(const std::string& dir, const std::string& name);
// The library path from `variable` when set (made absolute; an empty value fails), else `file_name`
// beside the executable.
Result<std::string, Failure> library_path_from(const char* variable, const std::string& file_name);

// The pseudo-console library of the Windows back end, loaded once per process: three functions.
struct ConPtyLibrary {
  std::string path;
  void* create = nullptr;
  void* resize = nullptr;
  void* close = nullptr;
};
Result<ConPtyLibrary, Failure> load_conpty(const std::string& default_file_name);
// The process-wide cell: the first call loads, every later one gives the same outcome.
IoResult<ConPtyLibrary> conpty_library(const std::string& default_file_name);

}  // namespace brume::session
