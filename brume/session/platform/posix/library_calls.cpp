#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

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

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

IoResult<std::string> absolute_path(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return IoError{IoKind::Other, ec.message()};
  return absolute.lexically_normal().string();
}

std::optional<std::string> parent_directory(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return std::nullopt;
  return parent.string();
}

std::string path_in(const std::string& dir, const std::string& name) { return (std::filesystem::path(dir) / name).string(); }

}  // namespace brume::session
