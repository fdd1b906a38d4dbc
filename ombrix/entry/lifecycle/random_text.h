#pragma once
// Random names from digits and letters.

#include <cstddef>
#include <string>

namespace ombrix::lifecycle {

// `length` characters drawn independently and uniformly from "0123456789abcdefghijklmnopqrstuvwxyz",
// with the calling thread's generator.
std::string RandomText(size_t length);
// `length` characters drawn the same way from the upper- and lower-case letters and the digits.
std::string RandomAlphanumeric(size_t length);

}  // namespace ombrix::lifecycle
