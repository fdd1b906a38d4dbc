#pragma once
// Test support: one environment variable set (or removed) for the life of an object, what it held
// before put back at the end. Windows keeps no empty variables: there an empty value removes it.

#include <optional>
#include <utility>
#include <string>

#include "kernel/base/native_text.h"

namespace app::os::testing {

class ScopedEnvironmentVariable {
 public:
  // Sets `name` to `value`, or removes it when there is no value.
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), before_(quill::util::EnvironmentVariable(name_)) {
    put(name_, value);
  }
  ~ScopedEnvironmentVariable() { put(name_, before_); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

  // For the few values a test program sets once for the rest of its run.
  static void put(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    if (value && value->empty()) {
      quill::util::SetEnvironmentValue(name, std::nullopt);
      return;
    }
#endif
    quill::util::SetEnvironmentValue(name, value);
  }

 private:
  std::string name_;
  std::optional<std::string> before_;
};

}  // namespace app::os::testing
