#pragma once
// What the Windows tests that start a child share: the command interpreter, the few variables a child
// needs to run, and a file read back whole.

#include "kernel/base/native_text.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace app::daemon::testing {

inline std::string readWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string commandInterpreter() {
  return quill::util::EnvironmentVariable("ComSpec").value_or("C:\\windows\\system32\\cmd.exe");
}

// This process's SystemRoot, windir, PATH and TEMP, and `name` set to `value`.
inline std::map<std::string, std::string> childEnvironmentWith(const std::string& name, const std::string& value) {
  std::map<std::string, std::string> environment;
  for (const char* variable : {"SystemRoot", "windir", "PATH", "TEMP"}) {
    if (const auto current = quill::util::EnvironmentVariable(variable)) environment[variable] = *current;
  }
  environment[name] = value;
  return environment;
}

}  // namespace app::daemon::testing
