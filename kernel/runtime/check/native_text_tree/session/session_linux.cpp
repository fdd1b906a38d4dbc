#include <cstdlib>
#include <string>

std::string SessionFolder() {
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  return base ? std::string(base) + "/sessions" : std::string();
}
