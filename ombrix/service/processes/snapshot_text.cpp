#include "ombrix/service/processes/inspection.h"

namespace ombrix::service::processes {

std::string TextOf(const ProcessSnapshot& s) {
  auto opt = [](const auto& value, auto form) { return value ? "Some(" + form(*value) + ")" : std::string("None"); };
  auto number = [](auto n) { return std::to_string(n); };
  auto quoted = [](const std::string& t) { return "\"" + t + "\""; };
  return "ProcessSnapshot { pid: " + std::to_string(s.pid) + ", parent_pid: " + opt(s.parent_pid, number) +
         ", executable: " + opt(s.executable, quoted) + ", start_epoch_ms: " + opt(s.start_epoch_ms, number) +
         ", user: " + opt(s.user, quoted) + " }";
}

}  // namespace ombrix::service::processes
