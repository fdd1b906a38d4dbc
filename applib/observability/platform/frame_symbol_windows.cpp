#include "applib/observability/platform/frame_symbol.h"

#include <windows.h>
// After <windows.h>, which it needs.
#include <dbghelp.h>

#include <boost/core/demangle.hpp>

#include <cstdint>
#include <mutex>

namespace app::observability::platform {
namespace {

// DbgHelp is not thread-safe: every call goes through this lock, and the process's symbols are loaded
// once, the first time a frame is resolved.
std::mutex& dbgHelpLock() {
  static std::mutex lock;
  return lock;
}

bool symbolsLoaded() {
  static const bool loaded = [] {
    ::SymSetOptions(::SymGetOptions() | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
    return ::SymInitialize(::GetCurrentProcess(), nullptr, TRUE) != FALSE;
  }();
  return loaded;
}

std::string functionName(DWORD64 address) {
  alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + MAX_SYM_NAME];
  auto* info = reinterpret_cast<SYMBOL_INFO*>(buffer);
  info->SizeOfStruct = sizeof(SYMBOL_INFO);
  info->MaxNameLen = MAX_SYM_NAME;
  DWORD64 displacement = 0;
  if (!::SymFromAddr(::GetCurrentProcess(), address, &displacement, info)) return {};
  // A MinGW program's symbols keep the C++ mangling.
  return boost::core::demangle(info->Name);
}

}  // namespace

FrameSymbol frameSymbol(const boost::stacktrace::frame& frame) {
  FrameSymbol symbol;
  if (frame.empty()) return symbol;
  const auto address = static_cast<DWORD64>(reinterpret_cast<std::uintptr_t>(frame.address()));
  std::lock_guard guard(dbgHelpLock());
  if (!symbolsLoaded()) return symbol;
  symbol.functionName = functionName(address);
  IMAGEHLP_LINE64 line{};
  line.SizeOfStruct = sizeof line;
  DWORD column = 0;
  if (::SymGetLineFromAddr64(::GetCurrentProcess(), address, &column, &line) && line.FileName != nullptr) {
    symbol.sourceFile = line.FileName;
    symbol.sourceLine = line.LineNumber;
  }
  return symbol;
}

}  // namespace app::observability::platform
