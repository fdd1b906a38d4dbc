#include "daemon/toolagent/handshake/version_rules.h"

#include "kernel/base/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace app::daemon::agent::handshake {

namespace {

// The code point at the start of `text` and its length in bytes (U+FFFD for a bad byte).
std::pair<uint32_t, std::size_t> NextCodePoint(std::string_view text) {
  const std::size_t length = quill::util::Utf8SequenceLength(text);
  if (length == 0) return {0xFFFD, 1};
  const auto lead = static_cast<unsigned char>(text[0]);
  uint32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1Fu) : length == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
  return {cp, length};
}

bool IsSeparator(uint32_t cp) {
  constexpr std::string_view kSeparators = "()._-;:/,+~ \t\n\v\f\r";
  return cp < 0x80 && kSeparators.find(static_cast<char>(cp)) != std::string_view::npos;
}

// White space in the broad Unicode sense (space separators, line and paragraph separators, controls).
bool IsUnicodeSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The value of a decimal digit of any script: every block of decimal digits is ten code points long.
constexpr std::array<uint32_t, 66> kDigitZeros = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,   0xC66,
    0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50,
    0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950,
};
std::optional<int> DigitValue(uint32_t cp) {
  for (const uint32_t zero : kDigitZeros) {
    if (cp >= zero && cp < zero + 10) return static_cast<int>(cp - zero);
  }
  return std::nullopt;
}

bool IsBlank(std::string_view piece) {
  while (!piece.empty()) {
    const auto [cp, length] = NextCodePoint(piece);
    if (!IsUnicodeSpace(cp)) return false;
    piece.remove_prefix(length);
  }
  return true;
}

std::optional<int32_t> ToInt32(std::string_view piece) {
  int64_t value = 0;
  while (!piece.empty()) {
    const auto [cp, length] = NextCodePoint(piece);
    const auto digit = DigitValue(cp);
    if (!digit) return std::nullopt;
    value = value * 10 + *digit;
    if (value > INT32_MAX) return std::nullopt;
    piece.remove_prefix(length);
  }
  return static_cast<int32_t>(value);
}

bool SameAgentVersion(const AgentHandshakeVersionNumber& a, const AgentHandshakeVersionNumber& b) {
  return a.agentVersion == b.agentVersion;
}

}  // namespace

void AgentVersionCheckerFuncs::requireNotVeryOldVersion(const AgentHandshakeVersionNumber& version) {
  if (version.number != 0) {
    throw quill::util::IllegalArgumentException("Found deprecated version number " + std::to_string(version.number));
  }
}

bool AgentVersionCheckerFuncs::isSnapshotLike(const AgentHandshakeVersionNumber& version) {
  if (version.number != 0 || !version.agentVersion || version.agentVersion->size() != 64) return false;
  return std::all_of(version.agentVersion->begin(), version.agentVersion->end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::vector<int32_t>> AgentVersionCheckerFuncs::componentsOrNull(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pieceStart = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = NextCodePoint(text.substr(i));
    if (IsSeparator(cp)) {
      pieces.push_back(text.substr(pieceStart, i - pieceStart));
      pieceStart = i + length;
    }
    i += length;
  }
  pieces.push_back(text.substr(pieceStart));
  std::vector<int32_t> components;
  for (const auto piece : pieces) {
    if (IsBlank(piece)) continue;
    const auto value = ToInt32(piece);
    if (!value) return std::nullopt;
    components.push_back(*value);
  }
  if (components.empty()) return std::nullopt;
  return components;
}

std::optional<int> AgentVersionCheckerFuncs::compareNumericVersion(std::string_view left, std::string_view right) {
  const auto a = componentsOrNull(left);
  if (!a) return std::nullopt;
  const auto b = componentsOrNull(right);
  if (!b) return std::nullopt;
  const std::size_t common = std::min(a->size(), b->size());
  for (std::size_t i = 0; i < common; ++i) {
    if ((*a)[i] != (*b)[i]) return (*a)[i] < (*b)[i] ? -1 : 1;
  }
  return a->size() == b->size() ? 0 : a->size() < b->size() ? -1 : 1;
}

bool AgentVersionCheckerFuncs::isAtLeastVersion(const AgentHandshakeVersionNumber& actual, const AgentHandshakeVersionNumber& expected) {
  if (!actual.agentVersion) return !expected.agentVersion;
  if (!expected.agentVersion) return false;
  const auto order = compareNumericVersion(*actual.agentVersion, *expected.agentVersion);
  if (!order) return *actual.agentVersion == *expected.agentVersion;
  return *order >= 0;
}

namespace checker {

bool Exact::isCompatible(const AgentHandshakeVersionNumber& expected, const AgentHandshakeVersionNumber& actual) const {
  AgentVersionCheckerFuncs::requireNotVeryOldVersion(expected);
  AgentVersionCheckerFuncs::requireNotVeryOldVersion(actual);
  return SameAgentVersion(expected, actual);
}

bool AtLeast::isCompatible(const AgentHandshakeVersionNumber& expected, const AgentHandshakeVersionNumber& actual) const {
  AgentVersionCheckerFuncs::requireNotVeryOldVersion(expected);
  AgentVersionCheckerFuncs::requireNotVeryOldVersion(actual);
  if (SameAgentVersion(expected, actual)) return true;
  if (isSnapshotAllowed && AgentVersionCheckerFuncs::isSnapshotLike(actual)) return true;
  return AgentVersionCheckerFuncs::isAtLeastVersion(actual, expected);
}

}  // namespace checker

}  // namespace app::daemon::agent::handshake
