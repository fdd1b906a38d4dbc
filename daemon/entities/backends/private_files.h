#pragma once
// Files that only their owner may read: created with mode 0600 from the start and replaced atomically
// through a temporary sibling of the same mode.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app::keychain {

// Writes `bytes` to the target's ".tmp" sibling (owner-only), flushes it and moves it over the target.
// The sibling is removed when anything fails; the target then keeps its old content.
void writePrivateFile(const std::filesystem::path& target, std::string_view bytes);

// The whole file; none when it does not exist.
std::optional<std::string> readFileIfExists(const std::filesystem::path& file);

}  // namespace app::keychain
