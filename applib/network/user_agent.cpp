#include "applib/network/user_agent.h"

namespace app::network::http {

std::string userAgentString(const std::string& moniker, os::Os os, os::CpuArch arch) {
  return moniker + " (" + std::string(os::displayName(os)) + "; " + std::string(os::displayName(arch)) + ")";
}

}  // namespace app::network::http
