#include "applib/observability/platform/frame_symbol.h"

#include <windows.h>
// After <windows.h>, which it needs.
#include <dbghelp.h>

#include <boost/core/demangle.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace app::observability::platform {
namespace {

// DbgHelp is not thread-safe: every call goes through this lock, and the process's symbols are loaded
// once, the first time a frame is resolved.
std::mutex& dbgHelpLock() {
  static std::mutex lock;
  return lock;
}

// The file a module was loaded from, or empty.
std::wstring moduleFile(DWORD64 base) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(reinterpret_cast<HMODULE>(base), path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The functions of a PE file's COFF symbol table (what the linker keeps of every unit's symbols, with
// their mangled names), by the address of their start relative to the image base; empty when the
// file has none.
using Functions = std::vector<std::pair<std::uint32_t, std::string>>;

template <typename T>
bool readAt(const unsigned char* view, std::uint64_t size, std::uint64_t offset, T& out) {
  if (offset > size || size - offset < sizeof(T)) return false;
  std::memcpy(&out, view + offset, sizeof(T));
  return true;
}

Functions parseFunctions(const unsigned char* view, std::uint64_t size) {
  Functions functions;
  IMAGE_DOS_HEADER dos;
  DWORD signature = 0;
  IMAGE_FILE_HEADER header;
  if (!readAt(view, size, 0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || !readAt(view, size, dos.e_lfanew, signature) ||
      signature != IMAGE_NT_SIGNATURE || !readAt(view, size, dos.e_lfanew + sizeof signature, header) ||
      header.PointerToSymbolTable == 0) {
    return functions;
  }
  std::vector<std::uint32_t> sectionStarts;
  const std::uint64_t sections = dos.e_lfanew + sizeof signature + sizeof header + header.SizeOfOptionalHeader;
  for (unsigned i = 0; i < header.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER section;
    if (!readAt(view, size, sections + i * sizeof section, section)) return functions;
    sectionStarts.push_back(section.VirtualAddress);
  }
  const std::uint64_t strings = header.PointerToSymbolTable + std::uint64_t{header.NumberOfSymbols} * IMAGE_SIZEOF_SYMBOL;
  for (std::uint64_t i = 0; i < header.NumberOfSymbols; ++i) {
    IMAGE_SYMBOL symbol;
    if (!readAt(view, size, header.PointerToSymbolTable + i * IMAGE_SIZEOF_SYMBOL, symbol)) break;
    const bool function = ISFCN(symbol.Type) && symbol.SectionNumber > 0 &&
                          static_cast<unsigned>(symbol.SectionNumber) <= sectionStarts.size() &&
                          (symbol.StorageClass == IMAGE_SYM_CLASS_EXTERNAL || symbol.StorageClass == IMAGE_SYM_CLASS_STATIC);
    if (function) {
      std::string name;
      if (symbol.N.Name.Short != 0) {
        name.assign(reinterpret_cast<const char*>(symbol.N.ShortName), strnlen(reinterpret_cast<const char*>(symbol.N.ShortName), 8));
      } else if (const std::uint64_t at = strings + symbol.N.Name.Long; at < size) {
        name.assign(reinterpret_cast<const char*>(view + at), strnlen(reinterpret_cast<const char*>(view + at), size - at));
      }
      if (!name.empty()) functions.emplace_back(sectionStarts[symbol.SectionNumber - 1] + symbol.Value, std::move(name));
    }
    i += symbol.NumberOfAuxSymbols;
  }
  std::sort(functions.begin(), functions.end());
  return functions;
}

Functions readFunctions(const std::wstring& file) {
  const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {};
  LARGE_INTEGER size{};
  const HANDLE mapping = ::GetFileSizeEx(handle, &size) && size.QuadPart > 0
                             ? ::CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr)
                             : nullptr;
  ::CloseHandle(handle);
  if (mapping == nullptr) return {};
  const void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ::CloseHandle(mapping);
  if (view == nullptr) return {};
  Functions functions = parseFunctions(static_cast<const unsigned char*>(view), static_cast<std::uint64_t>(size.QuadPart));
  ::UnmapViewOfFile(view);
  return functions;
}

// The mangled name of the function at <address> of the module at <base>: the one that starts at
// <start> when DbgHelp found where the function starts (0: the nearest before <address>). DbgHelp
// names a function after its debug information, which at -g1 holds no namespace or class; the
// symbol table, in the image or in the ".debug" file of a delivered program, has the whole name.
std::string symbolTableName(DWORD64 base, DWORD64 address, DWORD64 start) {
  static std::map<DWORD64, Functions> modules;
  auto [at, added] = modules.try_emplace(base);
  if (added) {
    const std::wstring file = moduleFile(base);
    if (!file.empty()) at->second = readFunctions(file);
    if (!file.empty() && at->second.empty()) at->second = readFunctions(file + L".debug");
  }
  const Functions& functions = at->second;
  const DWORD64 wanted = (start != 0 ? start : address) - base;
  auto next = std::upper_bound(functions.begin(), functions.end(), wanted,
                               [](DWORD64 value, const auto& function) { return value < function.first; });
  if (next == functions.begin()) return {};
  --next;
  if (start != 0 && next->first != wanted) return {};
  return next->second;
}

bool symbolsLoaded() {
  static const bool loaded = [] {
    ::SymSetOptions(::SymGetOptions() | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
    return ::SymInitialize(::GetCurrentProcess(), nullptr, TRUE) != FALSE;
  }();
  return loaded;
}

// A delivered program keeps its symbols in "<program>.debug" beside it (its .gnu_debuglink names the
// file), which Wine's DbgHelp does not look for beside a PE image: a module with that file beside it
// is loaded again from the file, at the same base, before its first frame is resolved.
void loadDebugFileOf(DWORD64 address) {
  const HANDLE process = ::GetCurrentProcess();
  const DWORD64 base = ::SymGetModuleBase64(process, address);
  static std::set<DWORD64> seen;
  if (base == 0 || !seen.insert(base).second) return;
  IMAGEHLP_MODULEW64 module{};
  module.SizeOfStruct = sizeof module;
  std::wstring path = moduleFile(base);
  if (path.empty() || !::SymGetModuleInfoW64(process, base, &module)) return;
  path += L".debug";
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  ::SymUnloadModule64(process, base);
  ::SymLoadModuleExW(process, nullptr, path.c_str(), nullptr, base, module.ImageSize, nullptr, 0);
}

std::string functionName(DWORD64 address) {
  alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + MAX_SYM_NAME];
  auto* info = reinterpret_cast<SYMBOL_INFO*>(buffer);
  info->SizeOfStruct = sizeof(SYMBOL_INFO);
  info->MaxNameLen = MAX_SYM_NAME;
  DWORD64 displacement = 0;
  const bool found = ::SymFromAddr(::GetCurrentProcess(), address, &displacement, info) != FALSE;
  const DWORD64 base = ::SymGetModuleBase64(::GetCurrentProcess(), address);
  std::string name = base != 0 ? symbolTableName(base, address, found ? info->Address : 0) : std::string();
  if (name.empty() && found) name = info->Name;
  // A MinGW program's symbols keep the C++ mangling. The names are given as the debug information
  // gives them, without the ABI tags of the mangled name ("[abi:cxx11]").
  std::string demangled = boost::core::demangle(name.c_str());
  for (size_t tag = demangled.find("[abi:"); tag != std::string::npos; tag = demangled.find("[abi:", tag)) {
    const size_t end = demangled.find(']', tag);
    if (end == std::string::npos) break;
    demangled.erase(tag, end + 1 - tag);
  }
  return demangled;
}

}  // namespace

FrameSymbol frameSymbol(const boost::stacktrace::frame& frame) {
  FrameSymbol symbol;
  if (frame.empty()) return symbol;
  const auto address = static_cast<DWORD64>(reinterpret_cast<std::uintptr_t>(frame.address()));
  std::lock_guard guard(dbgHelpLock());
  if (!symbolsLoaded()) return symbol;
  loadDebugFileOf(address);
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
