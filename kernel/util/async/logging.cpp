/*
 * Holds the process-wide state behind the service registry and binds the logger facade to the
 * first registered factory on first use; later lookups take no lock.
 */
#include "kernel/util/async/logging.h"

#include "kernel/base/errors.h"
#include "kernel/util/async/service_registry.h"

#include <atomic>
#include <mutex>

namespace quill::util {

std::mutex& ServiceRegistry::mutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<std::type_index, std::vector<std::shared_ptr<void>>>& ServiceRegistry::providers() {
  // Allocated once and not deleted, so the map outlives static objects that are destroyed at exit.
  static auto* map = new std::unordered_map<std::type_index, std::vector<std::shared_ptr<void>>>();
  return *map;
}

}  // namespace quill::util

namespace quill::util::logging {

namespace {

std::atomic<KLoggerFactory*> bound_factory{nullptr};
std::mutex bind_mutex;

}  // namespace

std::shared_ptr<KLoggerFactory> KLoggers::Factory() {
  static std::shared_ptr<KLoggerFactory> factory;  // written once, under bind_mutex
  if (bound_factory.load(std::memory_order_acquire)) return factory;
  std::lock_guard lock(bind_mutex);
  if (!factory) {
    factory = ServiceRegistry::First<KLoggerFactory>();
    if (!factory) throw NoSuchElementException("No KLoggerFactory is registered");
    // Published after factory is assigned, so a thread whose acquire load sees non-null also sees
    // the finished shared_ptr.
    bound_factory.store(factory.get(), std::memory_order_release);
  }
  return factory;
}

KLogger KLoggers::Logger(std::string_view owner_class) { return Factory()->Logger(owner_class); }

}  // namespace quill::util::logging
