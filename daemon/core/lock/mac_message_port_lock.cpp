#include "daemon/core/lock/mac_message_port_lock.h"

#include "applib/logger/logger.h"
#include "kernel/base/errors.h"

namespace app::daemon::lock {

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("lock");
  return logger;
}

class CFMessagePortLock final : public HeldLock {
 public:
  CFMessagePortLock(std::shared_ptr<MessagePortApi> api, std::string name, MessagePortApi::Port port)
      : api_(std::move(api)), name_(std::move(name)), port_(port) {}
  ~CFMessagePortLock() override { close(); }
  void close() override {
    if (!port_) return;
    log()->debug("'" + name_ + "' Invalidating message port...");
    api_->invalidate(port_);
    port_ = nullptr;
  }
  const std::string& name() const override { return name_; }

 private:
  std::shared_ptr<MessagePortApi> api_;
  std::string name_;
  MessagePortApi::Port port_;
};

}  // namespace

std::unique_ptr<HeldLock> MacCfMessagePortLockFuncs::tryLockMacCfMessagePort(const std::shared_ptr<MessagePortApi>& api,
                                                                             const std::string& name) {
  MessagePortApi::Port port = api->createLocal(name);
  if (!port) return nullptr;
  return std::make_unique<CFMessagePortLock>(api, name, port);
}

#if !defined(__APPLE__)
std::shared_ptr<MessagePortApi> nativeMessagePortApi() {
  throw quill::util::UnsupportedOperationException("CoreFoundation message ports exist on macOS only");
}
#endif

}  // namespace app::daemon::lock
