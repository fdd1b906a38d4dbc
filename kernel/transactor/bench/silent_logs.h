#pragma once
// The kernel benchmarks log nothing: the silent logger factory, installed once per program.

#include "kernel/util/async/logging.h"
#include "kernel/util/async/service_registry.h"

#include <memory>

namespace quill::kernel::bench {

inline void SilenceLogs() {
  static const bool installed = [] {
    quill::util::ServiceRegistry::Register<quill::util::logging::KLoggerFactory>(
        std::make_shared<quill::util::logging::SilentLoggerFactory>());
    return true;
  }();
  (void)installed;
}

}  // namespace quill::kernel::bench
