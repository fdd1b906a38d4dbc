#pragma once
// A process-wide registry of service providers, filled by the application at start-up and read by
// library code (the logger facade finds its KLoggerFactory here).

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace quill::util {

class ServiceRegistry {
 public:
  // Adds a provider of service I; providers keep their registration order.
  template <class I>
  static void Register(std::shared_ptr<I> provider) {
    std::lock_guard lock(mutex());
    providers()[std::type_index(typeid(I))].push_back(std::static_pointer_cast<void>(std::move(provider)));
  }

  template <class I>
  static std::vector<std::shared_ptr<I>> Providers() {
    std::lock_guard lock(mutex());
    std::vector<std::shared_ptr<I>> out;
    auto it = providers().find(std::type_index(typeid(I)));
    if (it == providers().end()) return out;
    for (const auto& p : it->second) out.push_back(std::static_pointer_cast<I>(p));
    return out;
  }

  // The first provider of I, or null.
  template <class I>
  static std::shared_ptr<I> First() {
    std::lock_guard lock(mutex());
    auto it = providers().find(std::type_index(typeid(I)));
    if (it == providers().end() || it->second.empty()) return nullptr;
    return std::static_pointer_cast<I>(it->second.front());
  }

  // For tests: drops every provider of I.
  template <class I>
  static void Clear() {
    std::lock_guard lock(mutex());
    providers().erase(std::type_index(typeid(I)));
  }

 private:
  static std::mutex& mutex();
  static std::unordered_map<std::type_index, std::vector<std::shared_ptr<void>>>& providers();
};

}  // namespace quill::util
