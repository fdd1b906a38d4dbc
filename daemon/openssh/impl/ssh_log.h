#pragma once

#include "applib/logger/logger.h"

#include <memory>

namespace app::daemon::openssh::impl {

// The logs of the ssh client's parts, made before main: made at its first use, on a pool thread, a
// logger would stay on that thread's heap.
// Its processes, keys and configuration.
inline const auto kSshLogger = app::logger::taggedLogger("daemon-ssh");
inline const std::shared_ptr<app::logger::TaggedLogger>& sshLog() { return kSshLogger; }
// The askpass helper's runs and its log.
inline const auto kAskpassLogger = app::logger::taggedLogger("ssh-askpass");
inline const std::shared_ptr<app::logger::TaggedLogger>& askpassLog() { return kAskpassLogger; }

}  // namespace app::daemon::openssh::impl
