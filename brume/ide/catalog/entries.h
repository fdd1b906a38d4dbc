#pragma once
// The catalogue's entries: the user's agent servers of acp.json and the registry's agents with the
// overlay's local distributions, plus the presence flags.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brume/ide/catalog/acp_file.h"
#include "brume/ide/catalog/overlay.h"
#include "brume/ide/catalog/registry.h"

namespace brume::catalog {

// The prefix of a registry agent's catalog id and of its key in an overlay.
inline constexpr std::string_view kRegistryPrefix = "acp.registry.";

// The channel's acp.json reading state.
struct LocalNotRead {
  bool operator==(const LocalNotRead&) const = default;
};
struct LocalMissing {
  bool operator==(const LocalMissing&) const = default;
};
struct LocalPresent {
  AcpFile record;
  bool operator==(const LocalPresent&) const = default;
};
struct LocalNotValid {
  std::string message;
  std::optional<AcpFile> kept;
  bool operator==(const LocalNotValid&) const = default;
};
using LocalReadingState = std::variant<LocalNotRead, LocalMissing, LocalPresent, LocalNotValid>;

LocalReadingState update_local_reading(const LocalReadingState& state, const AcpReading& reading);
const AcpFile* record_in_force(const LocalReadingState& state);

struct Install {
  std::string id;
  bool explicit_install = false;
  bool operator==(const Install&) const = default;
};

// The policy's verdict on custom agents, as far as the entries care.
enum class CustomAgents { Loading, Allowed, Refused };

struct EntryInputs {
  const LocalReadingState* local = nullptr;
  const OverlayState* overlay = nullptr;
  const RegistryDocument* shown_registry = nullptr;  // none unless the registry section is ready
  const std::vector<std::string>* disabled_ids = nullptr;
  const std::optional<std::vector<Install>>* installed = nullptr;
  CustomAgents custom_agents = CustomAgents::Loading;
};

std::string slugify_entry_id(std::string_view name);
std::string entry_fingerprint(const RegistryAgent& agent, const LocalDistribution* local);

json::Value entries_value(const EntryInputs& in);
json::Value presence_value(const LocalReadingState& local, const std::optional<std::vector<Install>>& installed);

}  // namespace brume::catalog
