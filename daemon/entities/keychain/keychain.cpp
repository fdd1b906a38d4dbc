/*
 * Renders lookup results as text that hides a found value, and keeps an in-process keychain in a
 * map keyed by service and account. Reads and writes share one mutex and do not suspend while
 * holding it.
 */
#include "daemon/entities/keychain/keychain.h"

namespace app::keychain {

std::string text(const LookupResult& result) {
  if (std::holds_alternative<Found>(result)) return "Found(value=****)";
  if (const auto* notFound = std::get_if<NotFound>(&result)) return "NotFound(message=" + notFound->message + ")";
  return "Unavailable(message=" + std::get<Unavailable>(result).message + ")";
}

quill::runtime::Task<LookupResult> InMemoryKeychain::read(std::string serviceId, std::string accountId) {
  std::optional<std::string> value;
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find({serviceId, accountId});
    // Copied under the lock, since a concurrent write may replace or erase the entry once it is
    // released.
    if (found != entries_.end() && !found->second.empty()) value = found->second;
  }
  if (!value) co_return NotFound{"not found"};
  co_return Found{std::move(*value)};
}

quill::runtime::Task<void> InMemoryKeychain::write(std::string serviceId, std::string accountId, std::string value) {
  std::lock_guard lock(mutex_);
  if (value.empty()) {
    entries_.erase({serviceId, accountId});
  } else {
    entries_[{serviceId, accountId}] = std::move(value);
  }
  co_return;
}

}  // namespace app::keychain
