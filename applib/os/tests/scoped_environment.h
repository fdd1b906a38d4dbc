#pragma once
// Test support: one environment variable set (or removed) for the life of an object, what it held
// before put back at the end. The program's own reads go through the C library (std::getenv), so on
// Windows the change is made through the C library's copy as well, which also passes it on to the
// process's environment block. Windows keeps no empty variables: there an empty value removes it.

#include <cstdlib>
#include <optional>
#include <utility>
#include <string>

#ifdef _WIN32
#include <winsock2.h>  // before <windows.h>, which would otherwise bring the older winsock.h that Asio refuses
#include <windows.h>

#include "applib/os/platform/windows_calls.h"
#endif

namespace app::os::testing {

class ScopedEnvironmentVariable {
 public:
  // Sets `name` to `value`, or removes it when there is no value.
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* before = std::getenv(name_.c_str())) before_ = before;
    put(name_, value);
  }
  ~ScopedEnvironmentVariable() { put(name_, before_); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

  // For the few values a test program sets once for the rest of its run.
  static void put(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    const std::wstring wideValue = value ? windows_calls::wide(*value) : std::wstring();
    ::_wputenv_s(windows_calls::wide(name).c_str(), wideValue.c_str());
#else
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
#endif
  }

 private:
  std::string name_;
  std::optional<std::string> before_;
};

}  // namespace app::os::testing
