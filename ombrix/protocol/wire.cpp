#include "ombrix/protocol/wire.h"

namespace ombrix::protocol {

std::string_view WireTypeName(WireType type) {
  switch (type) {
    case WireType::kVarint: return "Varint";
    case WireType::kSixtyFourBit: return "SixtyFourBit";
    case WireType::kLengthDelimited: return "LengthDelimited";
    case WireType::kStartGroup: return "StartGroup";
    case WireType::kEndGroup: return "EndGroup";
    case WireType::kThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "Unknown";
}

std::string DecodeError::DisplayText() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : context_) {
    text.append(message).append(".").append(field).append(": ");
  }
  text += description_;
  return text;
}

bool MergeFrom(wire::Reader& r, Empty&, const std::uint8_t* stop, int budget) {
  while (r.position() < stop) {
    std::uint32_t field;
    WireType type;
    if (!r.ReadKey(field, type) || !r.SkipField(field, type, budget)) return false;
  }
  return true;
}

namespace wire {

bool IsValidUtf8(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + size;
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= need; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += need + 1;
  }
  return true;
}

bool Reader::ReadVarintSlow(std::uint64_t& value) {
  std::uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (ptr_ >= end_) return Fail("invalid varint");
    std::uint8_t byte = *ptr_++;
    if (i == 9 && byte > 1) return Fail("invalid varint");
    result |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      value = result;
      return true;
    }
  }
  return Fail("invalid varint");
}

bool Reader::ReadKey(std::uint32_t& field, WireType& type) {
  std::uint64_t key;
  if (!ReadVarint(key)) return false;
  if (key > 0xFFFFFFFFull) return Fail("invalid key value: " + std::to_string(key));
  std::uint64_t wire = key & 7;
  if (wire > 5) return Fail("invalid wire type value: " + std::to_string(wire));
  if (key < 8) return Fail("invalid tag value: 0");
  field = static_cast<std::uint32_t>(key >> 3);
  type = static_cast<WireType>(wire);
  return true;
}

bool Reader::FailWireType(WireType actual, WireType expected) {
  std::string text = "invalid wire type: ";
  text.append(WireTypeName(actual)).append(" (expected ").append(WireTypeName(expected)).append(")");
  return Fail(std::move(text));
}

bool Reader::SkipField(std::uint32_t field, WireType type, int budget) {
  if (budget == 0) return Fail("recursion limit reached");
  std::uint64_t skip = 0;
  switch (type) {
    case WireType::kVarint: {
      std::uint64_t ignored;
      return ReadVarint(ignored);
    }
    case WireType::kSixtyFourBit: skip = 8; break;
    case WireType::kThirtyTwoBit: skip = 4; break;
    case WireType::kLengthDelimited:
      if (!ReadVarint(skip)) return false;
      break;
    case WireType::kStartGroup:
      for (;;) {
        std::uint32_t inner_field;
        WireType inner_type;
        if (!ReadKey(inner_field, inner_type)) return false;
        if (inner_type == WireType::kEndGroup) {
          if (inner_field != field) return Fail("unexpected end group tag");
          return true;
        }
        if (!SkipField(inner_field, inner_type, budget - 1)) return false;
      }
    case WireType::kEndGroup: return Fail("unexpected end group tag");
  }
  if (skip > remaining()) return Fail("buffer underflow");
  ptr_ += skip;
  return true;
}

bool MergeStringMapEntry(Reader& r, WireType type, std::unordered_map<std::string, std::string>& map,
                         int budget) {
  if (!r.ExpectWireType(type, WireType::kLengthDelimited)) return false;
  if (budget == 0) return r.Fail("recursion limit reached");
  std::size_t length;
  if (!r.ReadLength(length)) return false;
  const std::uint8_t* stop = r.position() + length;
  std::string key;
  std::string value;
  while (r.position() < stop) {
    std::uint32_t field;
    WireType field_type;
    if (!r.ReadKey(field, field_type)) return false;
    bool ok = field == 1   ? Merge(r, field_type, key)
              : field == 2 ? Merge(r, field_type, value)
                           : r.SkipField(field, field_type, budget - 1);
    if (!ok) return false;
  }
  if (!r.EndNested(stop)) return false;
  map.insert_or_assign(std::move(key), std::move(value));
  return true;
}

std::size_t StringMapEntryLength(const std::string& key, const std::string& value) {
  std::size_t length = 0;
  if (!key.empty()) length += DelimitedLength(1, key.size());
  if (!value.empty()) length += DelimitedLength(1, value.size());
  return length;
}

std::uint8_t* WriteStringMapEntry(std::uint64_t field_key, const std::string& key, const std::string& value,
                                  std::uint8_t* out) {
  out = WriteVarint(field_key, out);
  out = WriteVarint(StringMapEntryLength(key, value), out);
  if (!key.empty()) {
    *out++ = 0x0A;
    out = WriteBytes(key.data(), key.size(), out);
  }
  if (!value.empty()) {
    *out++ = 0x12;
    out = WriteBytes(value.data(), value.size(), out);
  }
  return out;
}

}  // namespace wire
}  // namespace ombrix::protocol
