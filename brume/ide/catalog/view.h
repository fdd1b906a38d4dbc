#pragma once
// The catalogue channel's published view: eight sections, the snapshot that holds them all and the
// change objects of the sections that differ between two views.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brume/ide/catalog/entries.h"
#include "brume/ide/catalog/inputs.h"

namespace brume::catalog {

enum class RefreshTrigger { Startup, Management, Forced, Scheduled, Other };
enum class RefreshFailure { Network, Timeout, InvalidPayload, SaveFailed, Other };

struct RefreshResult {
  enum class Kind { Success, Failed, Cancelled } kind = Kind::Success;
  RefreshFailure reason = RefreshFailure::Other;  // Failed
  bool operator==(const RefreshResult&) const = default;
};

const char* trigger_name(RefreshTrigger t);
const char* failure_name(RefreshFailure f);
// {"result": ...} with "reason" only when failed.
json::Value refresh_result_value(const RefreshResult& r);

enum class RegistryStatus { InProgress, Ready, Unavailable };
enum class RegistryOrigin { Default, CustomUrl, LocalFile, Nightly, Organization };

struct RegistrySection {
  RegistryStatus status = RegistryStatus::InProgress;
  RegistryOrigin origin = RegistryOrigin::Default;
  std::optional<std::string> organization_name;
  bool policy_pending = false;
  const RegistryDocument* catalog = nullptr;
};
json::Value registry_section_value(const RegistrySection& s);

struct RefreshSection {
  uint64_t generation = 0;
  std::optional<RefreshTrigger> in_flight;
  std::optional<std::pair<RefreshTrigger, RefreshResult>> last;
};
json::Value refresh_section_value(const RefreshSection& s);

// {"configuration", "governance", "overlayDisabledIds"}: absent records as null, ids as an array.
json::Value policy_section_value(const PolicyInputs& p);
// {"status", "agents", "error"} of the acp.json reading.
json::Value local_section_value(const LocalReadingState& local);

// The eight sections in the order of their notifications.
inline constexpr std::array<const char*, 8> kSectionKeys = {"runtime", "policy", "registry", "registryRefresh",
                                                            "local", "overlay", "presence", "entries"};
inline constexpr std::array<const char*, 8> kSectionChanges = {
    "x-brume-ide/acpRuntimeChanged", "x-brume-ide/acpPolicyChanged", "x-brume-ide/acpRegistryChanged",
    "x-brume-ide/acpRegistryRefreshChanged", "x-brume-ide/acpLocalChanged", "x-brume-ide/acpOverlayChanged",
    "x-brume-ide/acpPresenceChanged", "x-brume-ide/acpEntriesChanged"};

using CatalogView = std::array<json::Value, 8>;

json::Value snapshot_value(const CatalogView& view);
// One change object per section whose value differs, in section order.
std::vector<json::Value> view_changes(const CatalogView& before, const CatalogView& after);

}  // namespace brume::catalog
