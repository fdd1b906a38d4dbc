#pragma once
// The operations every generated message offers, as free functions:
//   std::size_t EncodedLength(const M&)          exact body length, without gRPC framing
//   EncodedLength(m, lengths), EncodeRaw(m, p, lengths)
//                                                the two passes of one encoding, sharing the nested
//                                                lengths; EncodeRaw(m, p) runs both
//   std::string Encode(const M&)                 the body; AppendEncoded appends to a buffer
//   Decoded<M> Decode<M>(bytes)                  a new record from a whole body, or the DecodeError
//   std::string TextOf(const M&[, style])        the log text form
// and, per enum E, EnumFromInt<E>(number), which refuses a number the enum does not name.

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "ombrix/protocol/text.h"
#include "ombrix/protocol/wire.h"

namespace ombrix::protocol {

template <class M>
struct MessageTraits;  // kName, kFullName

template <class E>
struct EnumTraits;  // kName

template <class M>
concept Message = requires {
  { MessageTraits<M>::kName } -> std::convertible_to<std::string_view>;
};

template <>
struct MessageTraits<Empty> {
  static constexpr std::string_view kName = "Empty";
  static constexpr std::string_view kFullName = "google.protobuf.Empty";
};

inline void WriteText(TextWriter& w, const Empty&) { w.Raw("()"); }

template <Message M>
void AppendEncoded(const M& message, std::string& out) {
  wire::LengthCache lengths;
  std::size_t start = out.size();
  std::size_t length = EncodedLength(message, lengths);
  out.resize(start + length);
  EncodeRaw(message, reinterpret_cast<std::uint8_t*>(out.data()) + start, lengths);
}

template <Message M>
std::string Encode(const M& message) {
  std::string out;
  AppendEncoded(message, out);
  return out;
}

template <Message M>
Decoded<M> Decode(std::span<const std::uint8_t> body) {
  wire::Reader reader(body.data(), body.data() + body.size());
  // Decoded in place and returned as the one named result, so the record is never moved.
  Decoded<M> result(std::in_place);
  if (!MergeFrom(reader, result.value(), reader.end(), wire::kRecursionBudget)) result = reader.TakeError();
  return result;
}

template <Message M>
Decoded<M> Decode(std::string_view body) {
  return Decode<M>(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

template <class T>
  requires requires(TextWriter& w, const T& v) { WriteText(w, v); }
std::string TextOf(const T& value, TextStyle style = TextStyle::kSingleLine) {
  std::string out;
  TextWriter writer(out, style);
  WriteText(writer, value);
  return out;
}

template <Message M>
std::ostream& operator<<(std::ostream& os, const M& message) {
  return os << TextOf(message);
}

// The integer-to-enum conversion of the handlers; decoding itself keeps any number.
template <class E>
Decoded<E> EnumFromInt(std::int32_t value) {
  if (NameOf(static_cast<E>(value)) == nullptr) return DecodeError(std::string(kInvalidEnumerationValue));
  return static_cast<E>(value);
}

// The text form of one oneof member alone ("None" or "Some(Case(...))"), as handlers quote it.
template <class Oneof>
std::string OneofText(const Oneof& member, TextStyle style = TextStyle::kSingleLine) {
  std::string out;
  TextWriter writer(out, style);
  WriteOneofText(writer, member);
  return out;
}

}  // namespace ombrix::protocol
