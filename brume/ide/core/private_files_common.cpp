/*
 * Names the temporary sibling of a file by joining its last name with a random id made from the
 * platform's random bytes.
 */
#include "brume/ide/core/private_files_common.h"

#include "brume/ide/core/private_files.h"

namespace brume::core {

RandomId random_id() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8];
  if (auto reason = system_random_bytes(bytes, sizeof bytes)) {
    return {std::nullopt, io_error_from_string(IoKind::Other, "no random bytes: " + *reason)};
  }
  std::string id;
  // The remainder picks the character: byte 37 gives index 1, which is b.
  for (unsigned char b : bytes) id += kAlphabet[b % 36];
  return {id, std::nullopt};
}

std::variant<TempSibling, IoError> temp_sibling(const std::string& path) {
  auto parts = split_parent(path);
  if (!parts) return io_error_from_string(IoKind::InvalidInput, path + " names no file in a directory");
  auto rid = random_id();
  // A failed generator ends the call, so no predictable name is used instead.
  if (rid.error) return *rid.error;
  auto& [parent, name] = *parts;
  return TempSibling{std::move(parent), "." + name + "." + *rid.id + ".tmp"};
}

}  // namespace brume::core
