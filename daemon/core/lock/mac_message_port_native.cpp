// CoreFoundation's local message ports for the macOS lock; built on macOS only.
#include "daemon/core/lock/mac_message_port_lock.h"

#include <CoreFoundation/CoreFoundation.h>

namespace app::daemon::lock {

namespace {

CFDataRef noOpCallback(CFMessagePortRef, SInt32, CFDataRef, void*) { return nullptr; }

class CoreFoundationPorts final : public MessagePortApi {
 public:
  Port createLocal(const std::string& name) override {
    CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, name.c_str(), kCFStringEncodingUTF8);
    if (!text) return nullptr;
    Boolean shouldFree = false;
    CFMessagePortRef port = CFMessagePortCreateLocal(kCFAllocatorDefault, text, noOpCallback, nullptr, &shouldFree);
    CFRelease(text);
    return port;
  }
  void invalidate(Port port) override {
    auto ref = static_cast<CFMessagePortRef>(port);
    CFMessagePortInvalidate(ref);
    CFRelease(ref);
  }
};

}  // namespace

std::shared_ptr<MessagePortApi> nativeMessagePortApi() { return std::make_shared<CoreFoundationPorts>(); }

}  // namespace app::daemon::lock
