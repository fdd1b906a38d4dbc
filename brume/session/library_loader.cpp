#include "brume/session/library_loader.h"

#include <filesystem>
#include <mutex>
#include <optional>

namespace brume::session {

Result<std::string, Failure> library_path_from(const char* variable, const std::string& file_name) {
  if (const char* value = std::getenv(variable)) {
    std::string text = value;
    if (text.empty()) return Failure{"cannot resolve " + std::string(variable) + "=: cannot make an empty path absolute"};
    std::error_code ec;
    auto absolute = std::filesystem::absolute(text, ec);
    if (ec) return Failure{"cannot resolve " + std::string(variable) + "=" + text + ": " + ec.message()};
    return absolute.lexically_normal().string();
  }
  auto exe = executable_path();
  if (!exe) return Failure{"cannot find the path of the executable: " + exe.error().text};
  auto parent = std::filesystem::path(exe.value()).parent_path();
  if (parent.empty()) return Failure{exe.value() + " has no parent directory"};
  return (parent / file_name).string();
}

Result<ConPtyLibrary, Failure> load_conpty(const std::string& default_file_name) {
  std::string path;
  if (const char* value = std::getenv("BRUME_CONPTY_DLL"); value && *value) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(value, ec);
    if (ec) return Failure{"cannot find conpty.dll: " + ec.message()};
    path = absolute.lexically_normal().string();
  } else {
    auto exe = executable_path();
    if (!exe) return Failure{"cannot find conpty.dll: " + exe.error().text};
    auto parent = std::filesystem::path(exe.value()).parent_path();
    if (parent.empty()) return Failure{"cannot find conpty.dll: " + exe.value() + " has no parent directory"};
    path = (parent / default_file_name).string();
  }
  auto module = load_library_by_path(path);
  if (!module) return Failure{"cannot load the bundled ConPTY " + path + ": " + module.error().text};
  ConPtyLibrary library{path};
  void** slots[] = {&library.create, &library.resize, &library.close};
  const char* names[] = {"CreatePseudoConsole", "ResizePseudoConsole", "ClosePseudoConsole"};
  for (int i = 0; i < 3; ++i) {
    auto symbol = library_symbol(module.value(), names[i]);
    if (!symbol) return Failure{path + " has no function of the pseudo console: " + symbol.error().text};
    *slots[i] = symbol.value();
  }
  return library;
}

IoResult<ConPtyLibrary> conpty_library(const std::string& default_file_name) {
  static std::once_flag once;
  static std::optional<Result<ConPtyLibrary, Failure>> cell;
  std::call_once(once, [&] { cell.emplace(load_conpty(default_file_name)); });
  if (cell->ok()) return cell->value();
  return IoError{IoKind::NotFound, cell->error().text};
}

}  // namespace brume::session
