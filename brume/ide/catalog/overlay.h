#pragma once
// The overlay file, in which the IDE keeps local distributions that override registry agents, and
// the channel's overlay state built from its readings.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brume/ide/catalog/text_fields.h"
#include "brume/ide/json/value.h"

namespace brume::catalog {

struct LocalDistribution {
  std::string command;
  std::vector<std::string> args;
  TextMap env;
  bool operator==(const LocalDistribution&) const = default;
};

struct OverlayValid {
  OrderedMap<LocalDistribution> agents;  // keyed by registry agent id, without "acp.registry."
  std::vector<std::string> warnings;
  bool operator==(const OverlayValid&) const = default;
};
struct OverlayInvalid {
  std::vector<std::string> errors;
  bool operator==(const OverlayInvalid&) const = default;
};
using OverlayReading = std::variant<OverlayValid, OverlayInvalid>;

OverlayReading read_overlay_file(const std::string& path);
OverlayReading overlay_reading_from_bytes(std::string_view bytes);

struct OverlayState {
  std::optional<OrderedMap<LocalDistribution>> agents_in_force;
  std::optional<OverlayReading> last_reading;
  uint64_t change_count = 0;
  bool operator==(const OverlayState&) const = default;
};

OverlayState update_overlay_reading(const OverlayState& state, const OverlayReading& reading);

// {"command", "args", "env"}: the value form and the compact text (keys in that order).
json::Value local_distribution_value(const LocalDistribution& d);
void write_local_distribution(std::string& out, const LocalDistribution& d);

// The "overlay" section of the catalogue's view.
json::Value overlay_section_value(const OverlayState& state);

}  // namespace brume::catalog
