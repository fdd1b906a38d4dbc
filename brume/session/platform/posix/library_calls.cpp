#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "brume/session/library_loader.h"

namespace brume::session {

const char* const kScreenLibraryFile = "libghostty-vt.so";

Result<void*, Failure> load_library_by_path(const std::string& path) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* error = dlerror();
    return Failure{error ? error : "the library does not load"};
  }
  return module;
}

Result<void*, Failure> library_symbol(void* module, const char* name) {
  dlerror();
  void* symbol = dlsym(module, name);
  if (!symbol) {
    const char* error = dlerror();
    return Failure{error ? error : std::string("no symbol ") + name};
  }
  return symbol;
}

IoResult<std::string> executable_path() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n < 0) return errno_error(errno);
  return std::string(buffer, size_t(n));
}

}  // namespace brume::session
