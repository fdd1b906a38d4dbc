/*
 * A thread's first draw constructs its generator, which stretches one 64-bit seed into four state
 * words. After that nextBits takes one step and nextBytes one step per eight bytes, both advancing
 * the same state.
 */
#include "kernel/util/random.h"

#include <array>
#include <atomic>
#include <cstring>
#include <random>

namespace quill::util::DefaultRandom {
namespace {

uint64_t SplitMix64(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// xoshiro256**.
class Generator {
 public:
  Generator() {
    static std::atomic<uint64_t> threads{0};
    std::random_device device;
    // The counter term keeps the seeds of two threads apart even if the device gave both the same
    // values.
    uint64_t seed = (static_cast<uint64_t>(device()) << 32) ^ device() ^
                    (threads.fetch_add(1, std::memory_order_relaxed) * 0xD1B54A32D192ED03ull);
    // SplitMix64 maps distinct inputs to distinct outputs, so at most one word is zero. An
    // all-zero state would yield zeros forever.
    for (uint64_t& word : s_) word = SplitMix64(seed);
  }

  uint64_t next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<uint64_t, 4> s_;
};

Generator& ThisThread() {
  thread_local Generator generator;
  return generator;
}

}  // namespace

uint64_t nextBits() { return ThisThread().next(); }

void nextBytes(std::span<uint8_t> out) {
  Generator& g = ThisThread();
  // The last step copies only what is left: 10 bytes take two words, the second giving 2 bytes.
  for (size_t i = 0; i < out.size(); i += 8) {
    const uint64_t word = g.next();
    std::memcpy(out.data() + i, &word, std::min<size_t>(8, out.size() - i));
  }
}

}  // namespace quill::util::DefaultRandom
