#include "ombrix/entry/self_check.h"

#include "ombrix/entry/command_line.h"
#include "ombrix/entry/lifecycle/process_exit.h"
#include "ombrix/logging/log.h"

#include <fmt/format.h>
#include <unistd.h>

namespace ombrix::entry {

void PrintSelfCheck(bool json_output) {
  const auto pid = static_cast<uint32_t>(::getpid());
  if (json_output) {
    // The build constants hold no character that JSON would escape.
    lifecycle::WriteStdout(fmt::format("~SELF-CHECK:{{\"ombrix_version\":\"{}\",\"pid\":{},\"architecture\":\"{}\"}}\n",
                                       BuildVersionText(), pid, ArchitectureName()));
    return;
  }
  OMBRIX_INFO("ombrix", "Ombrix version: " + BuildVersionText());
  OMBRIX_INFO("ombrix", fmt::format("PID: {}", pid));
  OMBRIX_INFO("ombrix", std::string("Architecture: ") + ArchitectureName());
}

}  // namespace ombrix::entry
