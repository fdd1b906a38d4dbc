// Parse plus the boxes of every element (each given an id where it has none), over the Adwaita icons and a few large
// generated documents, for pictor_native and for librsvg in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#ifdef PICTOR_HAVE_RSVG
#include <librsvg/rsvg.h>
#endif

#include "pictor/bench/bench_options.hpp"
#include "pictor_native_client.hpp"

namespace {

using namespace pictor_native;

struct Document {
  std::string text;
  std::vector<std::string> ids;
};

std::vector<std::string> ids_of(const std::string& text) {
  static const std::regex id_attribute(R"re(\sid="([^"]+)")re");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), id_attribute); it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1]);
  return ids;
}

// Gives every drawable element without an id one, so that every element's boxes are asked for.
std::string with_ids(const std::string& raw) {
  static const std::regex element(R"re(<(path|rect|circle|ellipse|line|polygon|polyline|g|use|image|text)([\s/>]))re");
  std::string out;
  size_t last = 0, n = 0;
  for (auto it = std::sregex_iterator(raw.begin(), raw.end(), element); it != std::sregex_iterator(); ++it) {
    size_t at = static_cast<size_t>(it->position(0));
    out += raw.substr(last, at - last) + "<" + (*it)[1].str();
    if (raw.substr(at, raw.find('>', at) - at).find(" id=") == std::string::npos) out += " id=\"e" + std::to_string(n++) + "\"";
    out += (*it)[2].str();
    last = at + static_cast<size_t>(it->length(0));
  }
  return out + raw.substr(last);
}

std::vector<Document> icons() {
  std::vector<Document> docs;
  const char* root = "/usr/share/icons/Adwaita";
  if (!std::filesystem::exists(root)) return docs;
  for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".svg") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text = with_ids(std::string(std::istreambuf_iterator<char>(in), {}));
    docs.push_back({text, ids_of(text)});
  }
  return docs;
}

std::vector<Document> generated() {
  std::vector<Document> docs;
  {  // many transformed, stroked shapes
    std::string s = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000">)";
    for (int i = 0; i < 20000; ++i)
      s += "<path id=\"p" + std::to_string(i) + "\" transform=\"rotate(" + std::to_string(i % 360) + " 500 500)\" d=\"M" +
           std::to_string(i % 1000) + " 10 c 10 20 30 40 50 10 s 20 -30 40 0 l 10 10 z\" stroke=\"#123\" stroke-width=\"" +
           std::to_string(1 + i % 5) + "\" stroke-linejoin=\"round\"/>";
    docs.push_back({s + "</svg>", {}});
  }
  {  // groups and uses
    std::string s = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000"><defs><g id="cell">)";
    for (int i = 0; i < 10; ++i) s += "<rect x=\"" + std::to_string(i * 3) + "\" width=\"2\" height=\"2\" stroke=\"black\"/>";
    s += "</g></defs>";
    for (int i = 0; i < 3000; ++i)
      s += "<g id=\"g" + std::to_string(i) + "\" transform=\"translate(" + std::to_string(i % 50 * 20) + " " +
           std::to_string(i / 50 * 20) + ")\"><use href=\"#cell\"/></g>";
    docs.push_back({s + "</svg>", {}});
  }
  {  // a style sheet over many elements
    std::string s = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000"><style>.a { stroke: red; stroke-width: 3 } g > .b { fill: none; stroke: blue } #c5 { stroke-width: 10 }</style>)";
    for (int i = 0; i < 5000; ++i)
      s += "<g><circle id=\"c" + std::to_string(i) + "\" class=\"" + (i % 2 ? "a" : "b") + "\" cx=\"" + std::to_string(i % 1000) +
           "\" cy=\"" + std::to_string(i / 5) + "\" r=\"4\"/></g>";
    docs.push_back({s + "</svg>", {}});
  }
  for (auto& d : docs) {
    d.text = with_ids(d.text);
    d.ids = ids_of(d.text);
  }
  return docs;
}

const std::vector<Document>& icon_set() {
  static const auto docs = icons();
  return docs;
}
const std::vector<Document>& large_set() {
  static const auto docs = generated();
  return docs;
}

SvgNativeOptions options() { return bench_options(false); }

void pictor(benchmark::State& state, const std::vector<Document>& (*set)()) {
  client::verify_library();
  auto engine = client::SvgEngine::create(options());
  const auto& docs = set();
  size_t count = 0;
  for (auto _ : state) {
    for (auto& d : docs) {
      try {
        auto doc = engine.parse_string(d.text);
        for (auto& id : d.ids) benchmark::DoNotOptimize(doc.bounds(id, SvgBoundsKind::Stroke));
      } catch (const SvgNativeError&) {
      }
      ++count;
    }
  }
  state.counters["documents/s"] = benchmark::Counter(double(count), benchmark::Counter::kIsRate);
}

#ifdef PICTOR_HAVE_RSVG
void librsvg(benchmark::State& state, const std::vector<Document>& (*set)()) {
  const auto& docs = set();
  size_t count = 0;
  for (auto _ : state) {
    for (auto& d : docs) {
      GError* error = nullptr;
      RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(d.text.data()), d.text.size(), &error);
      if (h) {
        gdouble w = 0, hh = 0;
        rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hh);
        RsvgRectangle viewport{0, 0, w > 0 ? w : 100, hh > 0 ? hh : 100}, ink, logical;
        // The whole document once, so that every document is laid out as ours are.
        rsvg_handle_get_geometry_for_layer(h, nullptr, &viewport, &ink, &logical, nullptr);
        for (auto& id : d.ids) {
          benchmark::DoNotOptimize(rsvg_handle_get_geometry_for_layer(h, ("#" + id).c_str(), &viewport, &ink, &logical, nullptr));
        }
        g_object_unref(h);
      }
      g_clear_error(&error);
      ++count;
    }
  }
  state.counters["documents/s"] = benchmark::Counter(double(count), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(librsvg, adwaita_icons, icon_set)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(librsvg, large_generated, large_set)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK_CAPTURE(pictor, adwaita_icons, icon_set)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(pictor, large_generated, large_set)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
