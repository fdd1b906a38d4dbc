// Each crafted input (tests/crafted_inputs.hpp) and the peer's error fixtures, parsed (and when
// parsed, written back) once per iteration: every one must be parsed or refused within a second. The
// whole-call inputs also ask for the boxes of one element, as a caller does between the two.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "pictor/tests/crafted_inputs.hpp"
#include "pictor/bench/bench_options.hpp"
#include "pictor_native_client.hpp"

namespace {

using namespace pictor_native;
using pictor_test::bytes_of;

SvgNativeOptions options() { return bench_options(true); }

// With `id`, the boxes of that element are asked for between the parse and the write, as a caller
// does; without, whether the document holds text.
void parse_once(benchmark::State& state, std::vector<uint8_t> bytes, std::optional<std::string> id) {
  client::verify_library();
  auto engine = client::SvgEngine::create(options());
  std::string outcome;
  for (auto _ : state) {
    try {
      auto doc = engine.parse_data(bytes);
      std::string boxes;
      if (id) boxes = ", " + *id + (doc.bounds(*id, SvgBoundsKind::Stroke) ? " has a box" : " has no box");
      else benchmark::DoNotOptimize(doc.has_text());
      outcome = "parsed" + boxes + ", written in " + std::to_string(doc.to_svg(bench_write_options()).size()) + " bytes";
    } catch (const SvgNativeError& e) {
      outcome = to_string(e);
    }
  }
  state.SetLabel(outcome.substr(0, 120));
}

const char* kPeerErrors = "/usr/libexec/installed-tests/RSVG/fixtures/errors";

int register_all() {
  for (auto& input : pictor_test::crafted_inputs())
    benchmark::RegisterBenchmark(("crafted/" + input.name).c_str(), parse_once, input.bytes, std::nullopt)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  for (auto& input : pictor_test::whole_call_inputs())
    benchmark::RegisterBenchmark(("whole_call/" + input.name).c_str(), parse_once, bytes_of(input.make()), input.id)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  if (std::filesystem::exists(kPeerErrors))
    for (auto& entry : std::filesystem::directory_iterator(kPeerErrors)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
      benchmark::RegisterBenchmark(("peer_errors/" + entry.path().filename().string()).c_str(), parse_once, bytes, std::nullopt)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1);
    }
  return 0;
}
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
