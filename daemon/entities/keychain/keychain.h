#pragma once
// The keychain that secret entities are kept in step with: a read gives a lookup result, a write
// reports nothing and the empty value removes the entry. The map-based keychain serves when the
// operating system's cannot be set up.

#include "kernel/runtime/runtime.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace app::keychain {

struct Found {
  std::string value;
  bool operator==(const Found&) const = default;
};
struct NotFound {
  std::string message;
  bool operator==(const NotFound&) const = default;
};
struct Unavailable {
  std::string message;
  bool operator==(const Unavailable&) const = default;
};
using LookupResult = std::variant<Found, NotFound, Unavailable>;
// "NotFound(message=..)", "Unavailable(message=..)"; a Found never shows its value.
std::string text(const LookupResult& result);

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual quill::runtime::Task<LookupResult> read(std::string serviceId, std::string accountId) = 0;
  // The empty value removes the entry. Failures are not reported.
  virtual quill::runtime::Task<void> write(std::string serviceId, std::string accountId, std::string value) = 0;
};
using KeychainPtr = std::shared_ptr<Keychain>;

class InMemoryKeychain final : public Keychain {
 public:
  // NotFound "not found" for an absent or empty entry; never Unavailable.
  quill::runtime::Task<LookupResult> read(std::string serviceId, std::string accountId) override;
  quill::runtime::Task<void> write(std::string serviceId, std::string accountId, std::string value) override;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace app::keychain
