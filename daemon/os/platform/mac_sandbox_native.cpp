// libSystem's sandbox_check for the launcher's LaunchServices decision; built on macOS only.
#include "daemon/os/platform/mac_launch_services.h"

#include "kernel/base/errors.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace app::daemon::os::platform {

namespace {

constexpr int SANDBOX_FILTER_NONE = 0;
using SandboxCheck = int (*)(pid_t, const char*, int, ...);

SandboxCheck bindSandboxCheck() {
  void* library = ::dlopen("/usr/lib/libSystem.B.dylib", RTLD_LAZY | RTLD_LOCAL);
  if (!library) throw quill::util::IllegalStateException(std::string("Cannot load System: ") + ::dlerror());
  auto* check = reinterpret_cast<SandboxCheck>(::dlsym(library, "sandbox_check"));
  if (!check) throw quill::util::IllegalStateException("sandbox_check not found in System");
  return check;
}

}  // namespace

int32_t nativeSandboxCheck() {
  static const SandboxCheck check = bindSandboxCheck();
  return check(::getpid(), nullptr, SANDBOX_FILTER_NONE);
}

}  // namespace app::daemon::os::platform
