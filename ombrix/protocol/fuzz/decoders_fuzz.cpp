// Fuzz target for every message decoder: the first byte picks the message, the rest is its body.
// Whatever decodes must encode, and what we encode must decode again to the same length.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "ombrix/protocol/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ombrix::protocol::AllMessageCodecs;
  if (size == 0) return 0;
  auto codecs = AllMessageCodecs();
  const auto& codec = codecs[data[0] % codecs.size()];
  std::string encoded;
  std::string text;
  auto failure = codec.reencode(std::span<const std::uint8_t>(data + 1, size - 1), encoded, &text);
  if (failure) {
    if (failure->DisplayText().empty()) std::abort();
    return 0;
  }
  if (text.empty()) std::abort();
  std::string again;
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
  if (codec.reencode(bytes, again, nullptr) || again.size() != encoded.size()) std::abort();
  return 0;
}
