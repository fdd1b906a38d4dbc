#pragma once
// Whether a tool agent's version is acceptable: the exact rule of the legacy handshake and the
// at-least rule of the current connection, with the numeric comparison of version texts under them.

#include "daemon/toolagent/handshake/handshake_messages.h"

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace app::daemon::agent::handshake {

// The version the daemon announces and expects, and the lowest numbered one the legacy handshake accepts.
struct AgentHandshakeVersionProvider {
  AgentHandshakeVersionNumber version;
  AgentHandshakeVersionNumber minimalVersion;
  bool operator==(const AgentHandshakeVersionProvider&) const = default;
};
QUILL_RECORD(AgentHandshakeVersionProvider, version, minimalVersion)

struct AgentVersionCheckerFuncs {
  // Fails with an IllegalArgumentException on a version of the deprecated numbered scheme.
  static void requireNotVeryOldVersion(const AgentHandshakeVersionNumber& version);
  // Number 0 and an agent version of exactly 64 lower-case hexadecimal digits.
  static bool isSnapshotLike(const AgentHandshakeVersionNumber& version);
  // The numbers between separators, or nothing when a piece is not a number or there is none.
  static std::optional<std::vector<int32_t>> componentsOrNull(std::string_view text);
  static std::optional<int> compareNumericVersion(std::string_view left, std::string_view right);
  static bool isAtLeastVersion(const AgentHandshakeVersionNumber& actual, const AgentHandshakeVersionNumber& expected);
};

namespace checker {
// Equal agent version texts.
struct Exact {
  bool operator==(const Exact&) const = default;
  bool isCompatible(const AgentHandshakeVersionNumber& expected, const AgentHandshakeVersionNumber& actual) const;
};
inline void QuillText(std::string& out, const Exact&) { out += "Exact"; }

// Equal texts, an allowed snapshot build, or a numerically greater or equal version.
struct AtLeast {
  bool isSnapshotAllowed = false;
  bool operator==(const AtLeast&) const = default;
  bool isCompatible(const AgentHandshakeVersionNumber& expected, const AgentHandshakeVersionNumber& actual) const;
};
QUILL_RECORD(AtLeast, isSnapshotAllowed)
}  // namespace checker

using AgentVersionChecker = std::variant<checker::Exact, checker::AtLeast>;

inline bool IsCompatible(const AgentVersionChecker& rule, const AgentHandshakeVersionNumber& expected,
                         const AgentHandshakeVersionNumber& actual) {
  return std::visit([&](const auto& r) { return r.isCompatible(expected, actual); }, rule);
}

}  // namespace app::daemon::agent::handshake
