#pragma once
// UID: the text identifier of things that outlive a process or cross between processes: 1 to 36
// characters from A-Z, a-z, 0-9, '_' and '-', case-sensitive. Made only by `fromString` (which checks
// the format) and `random` (20 base32hex characters from 13 random bytes). In JSON a UID is a bare
// string; decoding a string outside the format fails like `fromString`.

#include "kernel/base/record.h"
#include "kernel/util/serialization.h"


#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quill::util {

class UID {
 public:
  // The alphabet of generated identifiers: base32hex (RFC 4648) in lower case.
  static constexpr std::string_view ALPHABET = "0123456789abcdefghijklmnopqrstuv";
  static constexpr size_t MAX_LENGTH = 36;
  static constexpr size_t RANDOM_LENGTH = 20;
  static constexpr size_t RANDOM_BYTES = 13;

  // Fails with IllegalStateException when `text` is not in the format.
  static UID fromString(std::string_view text);
  // Whether the whole text is in the format "^([A-Za-z0-9_-]{1,36})$".
  static bool isUid(std::string_view text);
  static UID random();
  // The first 20 characters of the base32hex encoding of 13 bytes (the last 4 bits are unused).
  static std::string encodeRandomBytes(std::span<const uint8_t, RANDOM_BYTES> bytes);

  // The serializer of UID: the id as a plain string (the string descriptor), decoded with fromString.
  class Serializer;

  const std::string& id() const { return id_; }
  const std::string& toString() const { return id_; }
  int32_t hashCode() const { return records::TextHash(id_); }
  bool operator==(const UID&) const = default;
  auto operator<=>(const UID&) const = default;

  friend int32_t QuillHash(const UID& uid) { return uid.hashCode(); }
  friend void QuillText(std::string& out, const UID& uid) { out += uid.id_; }

 private:
  explicit UID(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

class UID::Serializer final : public serialization::DelegateSerializer<UID, std::string> {
 public:
  Serializer()
      : DelegateSerializer(
            serialization::StringSerializer(), [](const UID& uid) { return uid.toString(); },
            [](std::string text) { return UID::fromString(text); }) {}
};

std::ostream& operator<<(std::ostream& os, const UID& uid);

}  // namespace quill::util

// The UID serializer: the id as a bare JSON string, decoded with fromString.
template <>
struct nlohmann::adl_serializer<quill::util::UID> {
  static quill::util::UID from_json(const nlohmann::json& json);
  static void to_json(nlohmann::json& json, const quill::util::UID& uid);
};

template <>
struct std::hash<quill::util::UID> {
  size_t operator()(const quill::util::UID& uid) const { return static_cast<uint32_t>(uid.hashCode()); }
};
