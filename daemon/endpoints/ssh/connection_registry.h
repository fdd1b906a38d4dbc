#pragma once
// The connection handles of the /ssh area: each names the connection settings a client registered,
// with the time of its registration.

#include "daemon/openssh/model.h"
#include "kernel/base/record.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace app::daemon::endpoints::ssh {

struct SshConnectionContext {
  std::string connectionHandle;
  app::daemon::openssh::ConnectionInfo connectionInfo;
  int64_t creationTime = 0;  // wall clock, milliseconds since the epoch
  bool operator==(const SshConnectionContext&) const = default;
};
QUILL_RECORD(SshConnectionContext, connectionHandle, connectionInfo, creationTime)

// The connection handles of this daemon run; never persisted, removed only by whoever registered one
// and then could not use it.
class SshConnectionRegistry {
 public:
  // `clock`: the wall clock in milliseconds since the epoch, read at each registration.
  explicit SshConnectionRegistry(std::function<int64_t()> clock = systemClockMillis)
      : clock_(std::move(clock)) {}
  static int64_t systemClockMillis();

  SshConnectionContext register_(app::daemon::openssh::ConnectionInfo connectionInfo);
  // Forgets the handle; an unknown one is ignored.
  void unregister(const std::string& connectionHandle);
  // IllegalArgumentException "Connection not found: <handle>".
  SshConnectionContext get(const std::string& connectionHandle) const;
  // The newest context of these user, host and port (an absent user or port matches only absent).
  std::optional<SshConnectionContext> getLatestOrNull(const std::optional<std::string>& userName,
                                                      const std::string& host,
                                                      const std::optional<int32_t>& port) const;

 private:
  std::function<int64_t()> clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SshConnectionContext> contexts_;
};

}  // namespace app::daemon::endpoints::ssh
