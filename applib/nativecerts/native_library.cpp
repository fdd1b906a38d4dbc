/*
 * Opens system libraries at run time, looks up their symbols and sorts the failures of calls into
 * them. The platform differences stay in openLibrary, findSymbol and threadLastError. The
 * NativeLibrary constructor rejects a null handle, so symbol can use the handle untested, and
 * callNative relies on rethrow to decide what its caller sees.
 */
#include "applib/nativecerts/native_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>

#include <cerrno>
#endif

#include <new>
#include <stdexcept>

namespace app::nativecerts {
namespace {

void* openLibrary(const std::string& pathOrName) {
#if defined(_WIN32)
  // The length -1 makes the count include the terminator, so "a.dll" needs 6 wide characters. A
  // failed conversion gives 0 and leaves an empty string.
  const int size = MultiByteToWideChar(CP_UTF8, 0, pathOrName.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(size > 0 ? size : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, pathOrName.c_str(), -1, wide.data(), size);
  return reinterpret_cast<void*>(LoadLibraryW(wide.c_str()));
#else
  return dlopen(pathOrName.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

void* findSymbol(void* handle, const std::string& name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name.c_str()));
#else
  dlerror();
  return dlsym(handle, name.c_str());
#endif
}

}  // namespace

// Read it directly after the native call, since later calls on the same thread may overwrite the
// value.
uint32_t threadLastError() {
#if defined(_WIN32)
  return static_cast<uint32_t>(::GetLastError());
#else
  return static_cast<uint32_t>(errno);
#endif
}

NativeLibrary::NativeLibrary(std::string pathOrName) : name_(std::move(pathOrName)), handle_(openLibrary(name_)) {
  if (!handle_) throw quill::util::IllegalArgumentException("Cannot open library: " + name_);
}

void* NativeLibrary::symbol(const std::string& symbolName) const {
  void* address = findSymbol(handle_, symbolName);
  if (!address) throw UnresolvedSymbolError("Native symbol '" + symbolName + "' not found in " + name_);
  return address;
}

void* NativeLibrary::pointerVariable(const std::string& symbolName) const {
  return *static_cast<void* const*>(symbol(symbolName));
}

std::exception_ptr NativeLibrary::rethrow(std::string_view callName, std::exception_ptr failure) {
  // Throwing the failure again is how its type is found. The fatal errors derive from
  // quill::util::Error, so their handler must come first or they would be returned like ordinary
  // ones.
  try {
    std::rethrow_exception(failure);
  } catch (const FatalNativeError&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const quill::util::Error&) {
    return failure;
  } catch (const std::runtime_error&) {
    return failure;
  } catch (const std::logic_error&) {
    return failure;
  } catch (...) {
    return std::make_exception_ptr(
        quill::util::IllegalStateException("Native call " + std::string(callName) + " failed", failure));
  }
}

}  // namespace app::nativecerts
