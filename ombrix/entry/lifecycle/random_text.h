#pragma once
// Random names from digits and lower-case letters.

#include <cstddef>
#include <string>

namespace ombrix::lifecycle {

// `length` characters drawn independently and uniformly from "0123456789abcdefghijklmnopqrstuvwxyz",
// with the calling thread's generator.
std::string RandomText(size_t length);

}  // namespace ombrix::lifecycle
