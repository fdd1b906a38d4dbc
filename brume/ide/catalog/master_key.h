#pragma once
#include <string_view>

namespace brume::catalog {
// The armoured master key chosen at build time (BRUME_IDE_MASTER_KEY_FILE).
std::string_view embedded_master_key_text();
}  // namespace brume::catalog
