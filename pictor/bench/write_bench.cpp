// Parse plus to_svg (Preserve and Paths) over the Adwaita icons and large generated documents, against
// svgo's default preset (Node, in one process) and librsvg's SVG output through cairo (what
// `rsvg-convert -f svg` runs, here without a process per file), in the same run. Rates are input MB/s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#ifdef PICTOR_HAVE_RSVG
#include <cairo-svg.h>
#include <librsvg/rsvg.h>
#endif

#include "pictor/bench/bench_options.hpp"
#include "pictor_native_client.hpp"

namespace {

using namespace pictor_native;

struct Set {
  std::vector<std::string> texts;
  std::vector<std::string> files;  // the same documents on disk, for the peers that read files
  size_t bytes = 0;
};

std::filesystem::path scratch() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/pictor-write-bench-XXXXXX";
    return std::filesystem::path(mkdtemp(tmpl));
  }();
  return dir;
}

Set icons() {
  Set s;
  const char* root = "/usr/share/icons/Adwaita";
  if (!std::filesystem::exists(root)) return s;
  for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".svg") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    s.texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    s.files.push_back(entry.path().string());
    s.bytes += s.texts.back().size();
  }
  return s;
}

Set generated() {
  Set s;
  std::string shapes = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000">)";
  for (int i = 0; i < 20000; ++i)
    shapes += "<path transform=\"rotate(" + std::to_string(i % 360) + " 500 500)\" d=\"M" + std::to_string(i % 1000) +
              " 10 c 10 20 30 40 50 10 s 20 -30 40 0 l 10 10 z\" fill=\"#" + std::to_string(100 + i % 800) +
              "\" stroke=\"#123\" stroke-width=\"" + std::to_string(1 + i % 5) + "\"/>";
  s.texts.push_back(shapes + "</svg>");
  std::string text = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000">)";
  for (int i = 0; i < 2000; ++i)
    text += "<text x=\"" + std::to_string(i % 20 * 50) + "\" y=\"" + std::to_string(i / 20 * 10) +
            "\" font-family=\"sans-serif\" font-size=\"9\">Item " + std::to_string(i) + " <tspan fill=\"red\">label</tspan></text>";
  s.texts.push_back(text + "</svg>");
  std::string groups = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000"><defs><linearGradient id="g"><stop offset="0" stop-color="red"/><stop offset="1" stop-color="blue"/></linearGradient><clipPath id="c"><circle cx="10" cy="10" r="8"/></clipPath></defs>)";
  for (int i = 0; i < 5000; ++i)
    groups += "<g opacity=\"0.9\" clip-path=\"url(#c)\" transform=\"translate(" + std::to_string(i % 50 * 20) + " " +
              std::to_string(i / 50 * 20) + ")\"><rect width=\"20\" height=\"20\" fill=\"url(#g)\"/></g>";
  s.texts.push_back(groups + "</svg>");
  for (size_t i = 0; i < s.texts.size(); ++i) {
    auto path = scratch() / ("generated-" + std::to_string(i) + ".svg");
    std::ofstream(path, std::ios::binary) << s.texts[i];
    s.files.push_back(path.string());
    s.bytes += s.texts[i].size();
  }
  return s;
}

const Set& icon_set() {
  static const Set s = icons();
  return s;
}
const Set& large_set() {
  static const Set s = generated();
  return s;
}

SvgNativeOptions options() { return bench_options(true); }

void pictor(benchmark::State& state, const Set& (*set)(), SvgTextMode mode) {
  client::verify_library();
  auto engine = client::SvgEngine::create(options());
  SvgNativeWriteOptions w{};
  w.text_mode = mode;
  w.coordinates_precision = w.transforms_precision = 3;
  w.indent_kind = w.attributes_indent_kind = SvgIndentKind::None;
  const Set& docs = set();
  for (auto _ : state)
    for (auto& text : docs.texts) {
      try {
        benchmark::DoNotOptimize(engine.parse_string(text).to_svg(w));
      } catch (const SvgNativeError&) {
      }
    }
  state.SetBytesProcessed(int64_t(state.iterations() * docs.bytes));
}

// svgo times its own rounds in one Node process; the best round is the rate.
void svgo(benchmark::State& state, const Set& (*set)()) {
  const char* dir = std::getenv("PICTOR_SVGO_DIR");
  std::string svgo_dir = dir ? dir : "/work/peers/svgo/node_modules/svgo";
  if (!std::filesystem::exists(svgo_dir)) {
    state.SkipWithError("svgo is not installed (set PICTOR_SVGO_DIR)");
    return;
  }
  const Set& docs = set();
  auto list = scratch() / "svgo-files.txt";
  {
    std::ofstream out(list);
    for (auto& f : docs.files) out << f << '\n';
  }
  std::string script = std::string(PICTOR_BENCH_DIR) + "/svgo_peer.mjs";
  double seconds = 0, bytes = 0;
  for (auto _ : state) {
    std::string cmd = "node '" + script + "' '" + svgo_dir + "' 3 < '" + list.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe || std::fscanf(pipe.get(), "%lf %lf", &bytes, &seconds) != 2) {
      state.SkipWithError("svgo run failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * docs.bytes));
}

#ifdef PICTOR_HAVE_RSVG
cairo_status_t discard(void*, const unsigned char*, unsigned int) { return CAIRO_STATUS_SUCCESS; }

void rsvg_svg(benchmark::State& state, const Set& (*set)()) {
  const Set& docs = set();
  for (auto _ : state)
    for (auto& text : docs.texts) {
      GError* error = nullptr;
      RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(text.data()), text.size(), &error);
      if (h) {
        gdouble w = 0, hh = 0;
        if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hh)) w = hh = 100;
        cairo_surface_t* surface = cairo_svg_surface_create_for_stream(discard, nullptr, w, hh);
        cairo_t* cr = cairo_create(surface);
        RsvgRectangle viewport{0, 0, w, hh};
        rsvg_handle_render_document(h, cr, &viewport, nullptr);
        cairo_destroy(cr);
        cairo_surface_finish(surface);
        cairo_surface_destroy(surface);
        g_object_unref(h);
      }
      g_clear_error(&error);
    }
  state.SetBytesProcessed(int64_t(state.iterations() * docs.bytes));
}
BENCHMARK_CAPTURE(rsvg_svg, adwaita_icons, icon_set)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rsvg_svg, large_generated, large_set)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_CAPTURE(pictor, adwaita_icons_preserve, icon_set, SvgTextMode::Preserve)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pictor, adwaita_icons_paths, icon_set, SvgTextMode::Paths)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pictor, large_generated_preserve, large_set, SvgTextMode::Preserve)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pictor, large_generated_paths, large_set, SvgTextMode::Paths)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(svgo, adwaita_icons, icon_set)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(svgo, large_generated, large_set)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
