#pragma once
// Secure random bits straight from the system's generator.

#include <cstdint>

namespace app::ids::platform {

// Throws IllegalStateException "No secure random bytes" when the system gives none.
uint64_t systemRandomBits();

}  // namespace app::ids::platform
