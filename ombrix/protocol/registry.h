#pragma once
// Every message of the service by its full protobuf name, with type-erased operations: for tools that
// see bytes but not types (the decoder fuzzer, the wire-format checks against a reference codec).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ombrix/protocol/wire.h"

namespace ombrix::protocol {

struct MessageCodec {
  std::string_view full_name;  // "ombrix_grpc.Pid"
  // Decodes `body` and, on success, encodes the record again into `out` and writes its text form
  // into `text` when given.
  std::optional<DecodeError> (*reencode)(std::span<const std::uint8_t> body, std::string& out, std::string* text);
};

std::span<const MessageCodec> AllMessageCodecs();
const MessageCodec* FindMessageCodec(std::string_view full_name);

}  // namespace ombrix::protocol
