// LaunchServices (in CoreServices) and CoreFoundation opened at run time through the native call
// layer, as the certificate reader opens Security: the file compiles everywhere, and where the
// frameworks are missing every answer is "none".
#include "daemon/os/mac/mac_desktop.h"

#include "applib/logger/logger.h"
#include "applib/nativecerts/mac/core_foundation_ext_util.h"
#include "applib/nativecerts/native_library.h"

namespace app::daemon::os::mac {

namespace {

namespace cf = app::nativecerts::mac;
using app::nativecerts::NativeLibrary;
using app::nativecerts::OnceBinding;

constexpr const char* kCoreServicesPath = "/System/Library/Frameworks/CoreServices.framework/CoreServices";
constexpr int64_t kCFURLPOSIXPathStyle = 0;

// The typed entry points that the class below calls. Each has Copy in its name, which in
// CoreFoundation means that the caller owns the result and must release it; hence the OwnedRef
// around each call.
struct Functions {
  app::nativecerts::Downcall<cf::CFTypeRef(cf::CFTypeRef)> copyDefaultHandlerForUrlScheme;
  app::nativecerts::Downcall<cf::CFTypeRef(cf::CFTypeRef, cf::CFTypeRef*)> copyApplicationUrlsForBundleIdentifier;
  app::nativecerts::Downcall<cf::CFTypeRef(cf::CFTypeRef, int64_t)> urlCopyFileSystemPath;
};

// Looks up the symbols in the framework that exports each: the two LaunchServices functions in
// CoreServices, the path function in CoreFoundation. It runs through the OnceBinding in
// functions().
Functions bind() {
  const NativeLibrary coreServices(kCoreServicesPath);
  const NativeLibrary coreFoundation(cf::CoreFoundationExt::kDefaultPath);
  return Functions{coreServices.downcall<cf::CFTypeRef(cf::CFTypeRef)>("LSCopyDefaultHandlerForURLScheme"),
                   coreServices.downcall<cf::CFTypeRef(cf::CFTypeRef, cf::CFTypeRef*)>("LSCopyApplicationURLsForBundleIdentifier"),
                   coreFoundation.downcall<cf::CFTypeRef(cf::CFTypeRef, int64_t)>("CFURLCopyFileSystemPath")};
}

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("LaunchServices");
  return logger;
}

class NativeLaunchServices final : public LaunchServicesApi {
 public:
  std::optional<std::string> defaultHandlerBundleId(const std::string& scheme) override {
    return guarded("LSCopyDefaultHandlerForURLScheme", [&]() -> std::optional<std::string> {
      auto& util = cf::CoreFoundationExtUtil::instance();
      const cf::OwnedRef name(util, util.createString(scheme));
      // A null result means that no application handles the scheme. It is tested before
      // stringValue so that an ordinary "none" isn't treated as a failed call.
      const cf::OwnedRef handler(util, functions().copyDefaultHandlerForUrlScheme(name.get()));
      if (!handler.get()) return std::nullopt;
      return util.stringValue(handler.get());
    });
  }

  std::optional<std::string> applicationPath(const std::string& bundleId) override {
    return guarded("LSCopyApplicationURLsForBundleIdentifier", [&]() -> std::optional<std::string> {
      auto& util = cf::CoreFoundationExtUtil::instance();
      const cf::OwnedRef id(util, util.createString(bundleId));
      // The call may store an error object here, which then belongs to the caller. It is wrapped
      // right after the call and before the first return, so it is released on each path, also
      // when no application is found.
      cf::CFTypeRef error = nullptr;
      const cf::OwnedRef urls(util, functions().copyApplicationUrlsForBundleIdentifier(id.get(), &error));
      const cf::OwnedRef ownedError(util, error);
      // The null test has to come before the count, because CoreFoundation doesn't accept a null
      // array.
      if (!urls.get() || util.getArrayCount(urls.get()) == 0) return std::nullopt;
      // The array element is borrowed and stays valid while urls is alive, so it isn't wrapped;
      // releasing it would release it once too often. The path made from it is a new object and is
      // owned.
      const cf::OwnedRef path(util, functions().urlCopyFileSystemPath(util.getValueAtIndex(urls.get(), 0), kCFURLPOSIXPathStyle));
      if (!path.get()) return std::nullopt;
      return util.stringValue(path.get());
    });
  }

 private:
  // Binds on first use, not at start-up. It has to be called inside the lambda given to guarded,
  // as both methods do, so that a framework that fails to open ends as a warning and none instead
  // of an exception to the caller.
  static const Functions& functions() {
    static OnceBinding<Functions> binding("LaunchServices", bind);
    return binding.get();
  }

  // A framework that cannot be opened or a call that fails answers none, with a warning.
  template <class Call>
  static std::optional<std::string> guarded(const char* name, const Call& call) {
    // The name serves the native call and the warning alike. Just exceptions derived from
    // std::exception are turned into none.
    try {
      return app::nativecerts::callNative(name, call);
    } catch (const std::exception&) {
      log()->warn(std::string(name) + " failed", std::current_exception());
      return std::nullopt;
    }
  }
};

}  // namespace

// One shared instance serves the whole process. It has no data members; the bound functions are
// kept in a static of their own.
std::shared_ptr<LaunchServicesApi> nativeLaunchServices() {
  static const auto api = std::make_shared<NativeLaunchServices>();
  return api;
}

}  // namespace app::daemon::os::mac
