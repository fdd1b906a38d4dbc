#include "daemon/endpoints/ssh/connection_registry.h"

#include "daemon/openssh/impl/listener.h"
#include "kernel/base/errors.h"

#include <chrono>

namespace app::daemon::endpoints::ssh {

int64_t SshConnectionRegistry::systemClockMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SshConnectionContext SshConnectionRegistry::register_(app::daemon::openssh::ConnectionInfo connectionInfo) {
  SshConnectionContext context{app::daemon::openssh::impl::randomUuid(), std::move(connectionInfo), clock_()};
  std::lock_guard lock(mutex_);
  contexts_.insert_or_assign(context.connectionHandle, context);
  return context;
}

void SshConnectionRegistry::unregister(const std::string& connectionHandle) {
  std::lock_guard lock(mutex_);
  contexts_.erase(connectionHandle);
}

SshConnectionContext SshConnectionRegistry::get(const std::string& connectionHandle) const {
  std::lock_guard lock(mutex_);
  const auto found = contexts_.find(connectionHandle);
  if (found == contexts_.end())
    throw quill::util::IllegalArgumentException("Connection not found: " + connectionHandle);
  return found->second;
}

std::optional<SshConnectionContext> SshConnectionRegistry::getLatestOrNull(
    const std::optional<std::string>& userName, const std::string& host,
    const std::optional<int32_t>& port) const {
  std::lock_guard lock(mutex_);
  std::optional<SshConnectionContext> latest;
  for (const auto& [handle, context] : contexts_) {
    const auto& info = context.connectionInfo;
    if (info.userName != userName || info.host != host || info.port != port) continue;
    if (!latest || context.creationTime > latest->creationTime) latest = context;
  }
  return latest;
}

}  // namespace app::daemon::endpoints::ssh
