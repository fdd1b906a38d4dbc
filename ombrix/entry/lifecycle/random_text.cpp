#include "ombrix/entry/lifecycle/random_text.h"

#include <random>
#include <string_view>

namespace ombrix::lifecycle {

namespace {

std::string RandomFrom(std::string_view alphabet, size_t length) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<size_t> index(0, alphabet.size() - 1);
  std::string text;
  text.reserve(length);
  for (size_t i = 0; i < length; ++i) text += alphabet[index(generator)];
  return text;
}

}  // namespace

std::string RandomText(size_t length) { return RandomFrom("0123456789abcdefghijklmnopqrstuvwxyz", length); }

std::string RandomAlphanumeric(size_t length) {
  return RandomFrom("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", length);
}

}  // namespace ombrix::lifecycle
