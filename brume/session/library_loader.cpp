#include "brume/session/library_loader.h"

#include <mutex>
#include <optional>

namespace brume::session {

namespace {

// "<file>" in the executable's folder.
Result<std::string, Failure> beside_executable(const std::string& file_name) {
  auto exe = executable_path();
  if (!exe) return Failure{"cannot find the path of the executable: " + exe.error().text};
  auto parent = parent_directory(exe.value());
  if (!parent) return Failure{exe.value() + " has no parent directory"};
  return path_in(*parent, file_name);
}

}  // namespace

Result<std::string, Failure> library_path_from(const char* variable, const std::string& file_name) {
  if (auto text = environment_text(variable)) {
    if (text->empty()) return Failure{"cannot resolve " + std::string(variable) + "=: cannot make an empty path absolute"};
    auto absolute = absolute_path(*text);
    if (!absolute) return Failure{"cannot resolve " + std::string(variable) + "=" + *text + ": " + absolute.error().text};
    return absolute.value();
  }
  return beside_executable(file_name);
}

Result<ConPtyLibrary, Failure> load_conpty(const std::string& default_file_name) {
  std::string path;
  if (auto value = environment_text("BRUME_CONPTY_DLL"); value && !value->empty()) {
    auto absolute = absolute_path(*value);
    if (!absolute) return Failure{"cannot find conpty.dll: " + absolute.error().text};
    path = absolute.value();
  } else {
    auto beside = beside_executable(default_file_name);
    if (!beside) return Failure{"cannot find conpty.dll: " + beside.error().text};
    path = beside.value();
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
