#pragma once
// The library's one root host, built on first use and kept until the process ends.

#include <memory>

#include "brume/ide/host/host.h"

namespace brume::root {

host::HostConfig root_host_config();
std::shared_ptr<host::Host> root_host();

}  // namespace brume::root
