#include "daemon/entities/backends/libsecret_backend.h"

#include "applib/logger/logger.h"
#include "applib/nativecerts/native_library.h"
#include "kernel/base/errors.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace app::keychain {

using app::nativecerts::NativeLibrary;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("com.velmora.keychain.LinuxLibsecretKeychainBackend");
  return logger;
}

// glib's GError.
struct GError {
  uint32_t domain;
  int32_t code;
  char* message;
};

constexpr int kDontMatchName = 1 << 1;  // SECRET_SCHEMA_DONT_MATCH_NAME: items of other tools match too
constexpr int kAttributeString = 0;     // SECRET_SCHEMA_ATTRIBUTE_STRING
constexpr const char* kSchemaName = "com.velmora.Keychain";

}  // namespace

// The bound functions. The variadic ones take (name, value) pairs ended by a null pointer.
struct LibsecretLibraries {
  std::shared_ptr<NativeLibrary> secret;
  std::shared_ptr<NativeLibrary> glib;
  void* (*schemaNew)(const char*, int, ...);
  void (*schemaUnref)(void*);
  char* (*lookupSync)(void*, void*, GError**, ...);
  int (*storeSync)(void*, const char*, const char*, const char*, void*, GError**, ...);
  int (*clearSync)(void*, void*, GError**, ...);
  void (*passwordFree)(char*);
  void (*errorFree)(GError*);
  void* (*cancellableNew)();
  void (*cancellableCancel)(void*);
  void (*objectUnref)(void*);
};

namespace {

template <class F>
void bind(F& target, const NativeLibrary& library, const char* name) {
  target = reinterpret_cast<F>(library.symbol(name));
}

std::string messageOf(const std::exception_ptr& failure) {
  const std::string message = quill::util::MessageOf(failure);
  return message.empty() ? "null" : message;
}

// Takes the error a call left and turns it into a failure.
void raiseIfSet(const LibsecretLibraries& l, GError* error, const char* operation) {
  if (!error) return;
  std::string message = error->message ? error->message : "unknown error";
  l.errorFree(error);
  throw quill::util::IllegalStateException(std::string("libsecret ") + operation + " failed: " + message);
}

// Cancels the operation's cancellable when it outlives the time-out.
class Deadline {
 public:
  Deadline(const LibsecretLibraries& l, void* cancellable, std::chrono::milliseconds timeout)
      : watcher_([this, &l, cancellable, timeout] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, timeout, [this] { return finished_; })) l.cancellableCancel(cancellable);
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    watcher_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread watcher_;
};

}  // namespace

KeychainBackendPtr LinuxLibsecretKeychainBackend::tryCreate(std::optional<std::chrono::milliseconds> credentialStorageTimeout,
                                                           const std::string& secretLibrary, const std::string& glibLibrary) {
  auto libraries = std::make_shared<LibsecretLibraries>();
  try {
    libraries->secret = std::make_shared<NativeLibrary>(secretLibrary);
    const auto& s = *libraries->secret;
    bind(libraries->schemaNew, s, "secret_schema_new");
    bind(libraries->schemaUnref, s, "secret_schema_unref");
    bind(libraries->lookupSync, s, "secret_password_lookup_sync");
    bind(libraries->storeSync, s, "secret_password_store_sync");
    bind(libraries->clearSync, s, "secret_password_clear_sync");
    bind(libraries->passwordFree, s, "secret_password_free");
    // gio and gobject come with libsecret.
    bind(libraries->cancellableNew, s, "g_cancellable_new");
    bind(libraries->cancellableCancel, s, "g_cancellable_cancel");
    bind(libraries->objectUnref, s, "g_object_unref");
  } catch (...) {
    log()->info("Failed to load libsecret: " + messageOf(std::current_exception()));
    return std::make_shared<UnavailableBackend>(kLinuxLibsecret);
  }
  try {
    libraries->glib = std::make_shared<NativeLibrary>(glibLibrary);
    bind(libraries->errorFree, *libraries->glib, "g_error_free");
  } catch (...) {
    log()->info("Failed to load glib-2.0: " + messageOf(std::current_exception()));
    return std::make_shared<UnavailableBackend>(kLinuxLibsecret);
  }
  return std::make_shared<LinuxLibsecretKeychainBackend>(std::move(libraries),
                                                         credentialStorageTimeout.value_or(kDefaultStorageTimeout));
}

LinuxLibsecretKeychainBackend::LinuxLibsecretKeychainBackend(std::shared_ptr<const LibsecretLibraries> libraries,
                                                             std::chrono::milliseconds storageTimeout)
    : libraries_(std::move(libraries)), storageTimeout_(storageTimeout) {}

LinuxLibsecretKeychainBackend::~LinuxLibsecretKeychainBackend() {
  if (schema_) libraries_->schemaUnref(schema_);
}

void* LinuxLibsecretKeychainBackend::schema() {
  if (!schema_) {
    schema_ = libraries_->schemaNew(kSchemaName, kDontMatchName, "server", kAttributeString, "user", kAttributeString,
                                    static_cast<const char*>(nullptr));
  }
  return schema_;
}

std::optional<std::string> LinuxLibsecretKeychainBackend::tryGetPassword(const std::string& service, const std::string& account) {
  const auto& l = *libraries_;
  GError* error = nullptr;
  char* found = l.lookupSync(schema(), nullptr, &error, "server", service.c_str(), "user", account.c_str(),
                             static_cast<const char*>(nullptr));
  raiseIfSet(l, error, "lookup");
  if (!found) return std::nullopt;
  std::string value(found);
  l.passwordFree(found);  // wipes the copy libsecret kept
  return value;
}

std::optional<std::string> LinuxLibsecretKeychainBackend::getPassword(const std::string& service, const std::string& account) {
  return tryGetPassword(service, account);
}

bool LinuxLibsecretKeychainBackend::isAvailable() {
  try {
    tryGetPassword("", "");
    return true;
  } catch (...) {
    log()->info("libsecret is not available: " + messageOf(std::current_exception()));
    return false;
  }
}

void LinuxLibsecretKeychainBackend::setPassword(const std::string& service, const std::string& account, const std::string& password) {
  const auto& l = *libraries_;
  void* cancellable = l.cancellableNew();
  GError* error = nullptr;
  {
    Deadline deadline(l, cancellable, storageTimeout_);
    if (password.empty()) {
      l.clearSync(schema(), cancellable, &error, "server", service.c_str(), "user", account.c_str(), static_cast<const char*>(nullptr));
    } else {
      const std::string label = service + " (" + account + ")";
      l.storeSync(schema(), nullptr, label.c_str(), password.c_str(), cancellable, &error, "server", service.c_str(), "user",
                  account.c_str(), static_cast<const char*>(nullptr));
    }
  }
  l.objectUnref(cancellable);
  raiseIfSet(l, error, password.empty() ? "clear" : "store");
  log()->debug("Credentials for (" + service + ", " + account + ") successfully set");
}

}  // namespace app::keychain
