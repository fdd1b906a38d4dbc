#include <cstdlib>
#include <string>

std::string SessionFolder() {
  const char* base = std::getenv("LOCALAPPDATA");
  return base ? std::string(base) + "\\Sessions" : std::string();
}
