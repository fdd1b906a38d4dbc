#pragma once
// The vendor's trusted master key, built into the program, and where its signing sub-keys are published.

#include <string_view>

namespace infra::pgpVerifier {

extern const std::string_view VELMORA_DOWNLOADS_PGP_MASTER_PUBLIC_KEY;
inline constexpr std::string_view VELMORA_DOWNLOADS_PGP_SUB_KEYS_URL = "https://download.velmora.invalid/KEYS";

}  // namespace infra::pgpVerifier
