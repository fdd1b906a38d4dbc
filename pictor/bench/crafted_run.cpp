// One whole call as its own process, for measuring time and peak memory from outside (time -v):
//   pictor_crafted_run write <name> <file>     writes the whole-call input <name> to <file>
//   pictor_crafted_run <file> <id> [<output>]  parses <file>, asks for the stroke box of <id>, writes
//                                              the document (to <output> when given) and says what came of it
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pictor/bench/bench_options.hpp"
#include "pictor/tests/crafted_inputs.hpp"
#include "pictor_native_client.hpp"

namespace {

using namespace pictor_native;

int write_input(const std::string& name, const std::string& file) {
  for (auto& input : pictor_test::whole_call_inputs())
    if (input.name == name) {
      std::ofstream(file, std::ios::binary) << input.make();
      return 0;
    }
  std::fprintf(stderr, "no input named %s\n", name.c_str());
  return 2;
}

int run(const std::string& file, const std::string& id, const char* output) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 2;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(in.seekg(0, std::ios::end).tellg()));
  in.seekg(0).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  client::verify_library();
  auto engine = client::SvgEngine::create(bench_options(true));
  auto start = std::chrono::steady_clock::now();
  auto lap = start;
  std::string outcome, laps;
  auto time = [&](const char* what) {
    auto now = std::chrono::steady_clock::now();
    laps += std::string(laps.empty() ? "" : ", ") + what + " " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - lap).count()) + " ms";
    lap = now;
  };
  try {
    auto doc = engine.parse_data(bytes);
    time("parse");
    auto box = doc.bounds(id, SvgBoundsKind::Stroke);
    time("bounds");
    std::string svg = doc.to_svg(bench_write_options());
    time("write");
    outcome = "parsed; " + id + ": " +
              (box ? std::to_string(box->x) + " " + std::to_string(box->y) + " " + std::to_string(box->width) + " " +
                         std::to_string(box->height)
                   : std::string("no box")) +
              "; written in " + std::to_string(svg.size()) + " bytes";
    if (output) {
      std::ofstream(output, std::ios::binary) << svg;
      time("saving the output");
    }
    svg = {};
    doc = client::SvgDocument(0);
    time("freeing");
  } catch (const SvgNativeError& e) {
    time("parse");
    outcome = to_string(e);
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s\n%.1f ms in the calls (%s)\n", outcome.c_str(), ms, laps.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "write") return write_input(args[1], args[2]);
  if (args.size() == 2 || args.size() == 3) return run(args[0], args[1], args.size() == 3 ? argv[3] : nullptr);
  std::fprintf(stderr, "usage: pictor_crafted_run write <name> <file> | <file> <id> [<output>]\n");
  return 2;
}
