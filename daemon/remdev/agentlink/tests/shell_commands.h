#pragma once
// The system's own shell, for the suites that start real child processes through the SSH process layer.

#include <string>
#include <vector>

namespace app::daemon::remdev::testing {

// Prints `text` and ends.
inline std::vector<std::string> echoCommand(const std::string& text) {
#ifdef _WIN32
  return {"cmd.exe", "/c", "echo " + text};
#else
  return {"sh", "-c", "echo " + text};
#endif
}

// Runs until it is ended. On Windows it waits on its standard input, which the process layer holds
// open for the life of the process.
inline std::vector<std::string> idleCommand() {
#ifdef _WIN32
  return {"cmd.exe", "/c", "more"};
#else
  return {"sh", "-c", "exec tail -f /dev/null"};
#endif
}

}  // namespace app::daemon::remdev::testing
