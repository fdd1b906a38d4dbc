#include "ombrix/entry/lifecycle/random_text.h"

#include <random>
#include <string_view>

namespace ombrix::lifecycle {

std::string RandomText(size_t length) {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<size_t> index(0, kAlphabet.size() - 1);
  std::string text;
  text.reserve(length);
  for (size_t i = 0; i < length; ++i) text += kAlphabet[index(generator)];
  return text;
}

}  // namespace ombrix::lifecycle
