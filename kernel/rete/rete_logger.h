#pragma once
// The one logger of the rete, named "Rete", made on first use from the kernel's logger factory.

#include "kernel/util/async/logging.h"

#include <string>

namespace quill::kernel::rete {

struct ReteLog {
  static const util::logging::KLogger& logger() {
    static const util::logging::KLogger instance = util::logging::KLoggers::Logger("Rete");
    return instance;
  }
};

// The default text of an object in log lines: its kind and address.
template <class T>
std::string ObjectText(const char* kind, const T* object) {
  return std::string(kind) + "@" + std::to_string(reinterpret_cast<uintptr_t>(object));
}

}  // namespace quill::kernel::rete
