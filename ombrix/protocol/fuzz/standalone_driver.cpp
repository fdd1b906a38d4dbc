// Runs the fuzz target without libFuzzer: the corpus files, then random and mutated inputs for a
// bounded time. Used where clang's libFuzzer is not installed.
//   ombrix_protocol_decoders_fuzzer [SECONDS [CORPUS_DIR...]]

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Feeds one byte buffer after another to the fuzz entry point inside this process, so an abort
// there ends the run before the count is printed. The same buffer passes from the corpus loop to
// the timed loop, whose mutations therefore start from the last corpus file read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  // The fixed seed repeats the same sequence of random choices on each run; only how far it gets
  // depends on the time.
  std::mt19937_64 rng(1);
  // Set before the corpus is read, so replaying it uses up part of the time; with 0 seconds only
  // the corpus runs.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::uint8_t> input;
  std::uint64_t runs = 0;
  for (int dir = 2; dir < argc; ++dir) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[dir])) {
      std::ifstream file(entry.path(), std::ios::binary);
      input.assign(std::istreambuf_iterator<char>(file), {});
      LLVMFuzzerTestOneInput(input.data(), input.size());
      ++runs;
    }
  }
  while (std::chrono::steady_clock::now() < deadline) {
    // The clock is read once per 1000 inputs, so a batch may overrun the deadline.
    for (int i = 0; i < 1000; ++i, ++runs) {
      switch (rng() % 4) {
        case 0: input.assign(rng() % 64, 0); for (auto& b : input) b = static_cast<std::uint8_t>(rng()); break;
        case 1: if (!input.empty()) input[rng() % input.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        case 2: input.push_back(static_cast<std::uint8_t>(rng() % 0x40)); break;
        // Drops the last byte but keeps at least one, the byte that picks the message.
        default: if (input.size() > 1) input.resize(input.size() - 1); break;
      }
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
  }
  std::printf("%llu runs\n", static_cast<unsigned long long>(runs));
  return 0;
}
