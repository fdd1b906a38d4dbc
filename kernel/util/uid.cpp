#include "kernel/util/uid.h"

#include "kernel/base/errors.h"
#include "kernel/util/random.h"

#include <nlohmann/json.hpp>

#include <array>
#include <ostream>

namespace quill::util {
namespace {

// One look-up per character: a snapshot's restore checks hundreds of thousands of uids.
constexpr std::array<bool, 256> kUidCharacters = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  return table;
}();

bool IsUidCharacter(char c) { return kUidCharacters[static_cast<unsigned char>(c)]; }

}  // namespace

bool UID::isUid(std::string_view text) {
  if (text.empty() || text.size() > MAX_LENGTH) return false;
  for (char c : text) {
    if (!IsUidCharacter(c)) return false;
  }
  return true;
}

UID UID::fromString(std::string_view text) {
  if (!isUid(text)) {
    throw IllegalStateException("Invalid UID format: \"" + std::string(text) +
                                "\", UID is a random [A-Za-z0-9_-] string, case-sensitive, no more than 36 "
                                "characters long.");
  }
  return UID(std::string(text));
}

std::string UID::encodeRandomBytes(std::span<const uint8_t, RANDOM_BYTES> bytes) {
  std::string out;
  out.reserve(RANDOM_LENGTH);
  out += ALPHABET[bytes[0] >> 3];
  uint32_t buffer = bytes[0];
  int pending = 3;
  size_t next = 1;
  while (out.size() < RANDOM_LENGTH) {
    if (pending < 5) {
      buffer = ((buffer << 8) | bytes[next++]) & 0xFFFFu;
      pending += 8;
    }
    pending -= 5;
    out += ALPHABET[(buffer >> pending) & 31u];
  }
  return out;
}

UID UID::random() {
  std::array<uint8_t, RANDOM_BYTES> bytes;
  DefaultRandom::nextBytes(bytes);
  return UID(encodeRandomBytes(bytes));
}

std::ostream& operator<<(std::ostream& os, const UID& uid) { return os << uid.id(); }

}  // namespace quill::util

quill::util::UID nlohmann::adl_serializer<quill::util::UID>::from_json(const nlohmann::json& json) {
  return quill::util::UID::fromString(json.get<std::string>());
}

void nlohmann::adl_serializer<quill::util::UID>::to_json(nlohmann::json& json, const quill::util::UID& uid) {
  json = uid.id();
}
