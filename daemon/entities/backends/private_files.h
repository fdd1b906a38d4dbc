#pragma once
// Files that only their owner may read: created private from the start (mode 0600 on POSIX) and
// replaced atomically through a temporary sibling made the same way.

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
