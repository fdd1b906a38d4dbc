#include "brume/session/agent_command.h"

#include <sys/stat.h>
#include <unistd.h>

namespace brume::session {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> path_directories(const Environment& env) {
  std::vector<std::string> dirs;
  for (const auto& [name, value] : env) {
    if (name != "PATH") continue;
    size_t start = 0;
    while (start <= value.size()) {
      size_t end = value.find(':', start);
      if (end == std::string::npos) end = value.size();
      if (end > start) dirs.push_back(value.substr(start, end - start));
      start = end + 1;
    }
    break;
  }
  return dirs;
}

}  // namespace

IoResult<std::vector<std::string>> resolve_agent_command(const std::vector<std::string>& command,
                                                         const Environment& env, const std::string& cwd) {
  if (command.empty()) return IoError{IoKind::InvalidInput, "the command of the agent is empty"};
  const std::string& name = command.front();
  std::string found;
  if (name.find('/') != std::string::npos) {
    std::string candidate = name.front() == '/' ? name : cwd + "/" + name;
    if (is_executable_file(candidate)) found = candidate;
  } else if (!name.empty()) {
    for (const auto& dir : path_directories(env)) {
      std::string candidate = dir + "/" + name;
      if (is_executable_file(candidate)) {
        found = candidate;
        break;
      }
    }
  }
  if (found.empty()) return IoError{IoKind::NotFound, "no executable " + name + " is found"};
  std::vector<std::string> out{found};
  out.insert(out.end(), command.begin() + 1, command.end());
  return out;
}

}  // namespace brume::session
