#pragma once
// The lock on macOS: a local CoreFoundation message port of the lock's name, which only one process
// can create; it goes when the port is invalidated or its process ends. The CoreFoundation calls sit
// behind MessagePortApi; the real binding is built on macOS only.

#include "daemon/core/lock/lock.h"

#include <memory>
#include <string>

namespace app::daemon::lock {

class MessagePortApi {
 public:
  using Port = void*;  // a CFMessagePortRef; null for none
  virtual ~MessagePortApi() = default;
  // CFMessagePortCreateLocal under the name (a CFString made from UTF-8) with a callback that does
  // nothing; null when the name is taken or the port cannot be made.
  virtual Port createLocal(const std::string& name) = 0;
  // CFMessagePortInvalidate, then the release of the port.
  virtual void invalidate(Port port) = 0;
};

// CoreFoundation itself; UnsupportedOperationException elsewhere.
std::shared_ptr<MessagePortApi> nativeMessagePortApi();

struct MacCfMessagePortLockFuncs {
  static std::unique_ptr<HeldLock> tryLockMacCfMessagePort(const std::shared_ptr<MessagePortApi>& api, const std::string& name);
};

}  // namespace app::daemon::lock
