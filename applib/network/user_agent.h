#pragma once

#include <string>

#include "applib/os/os.h"

namespace app::network::http {

// "<moniker> (<OS display name>; <architecture display name>)"
std::string userAgentString(const std::string& moniker, os::Os os = os::currentOs(),
                            os::CpuArch arch = os::currentCpuArch());

}  // namespace app::network::http
