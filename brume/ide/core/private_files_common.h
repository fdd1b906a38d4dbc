#pragma once
// What the owner-only files of both platforms share: random ids and the name of the temporary
// sibling that an atomic write fills before it takes the file's place.

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "brume/ide/core/io_error.h"

namespace brume::core {

// Fills `out` from the system's generator; the reason when it cannot. One per platform.
std::optional<std::string> system_random_bytes(unsigned char* out, size_t size);

// The directory of the file to write ("" for a bare name) and the hidden, randomly named sibling
// beside it (".name.<id>.tmp"); each platform joins the two with its own separator.
struct TempSibling {
  std::string parent;
  std::string name;
};
std::variant<TempSibling, IoError> temp_sibling(const std::string& path);

}  // namespace brume::core
