// Writing a document back keeps its picture: the input and the output of `to_svg`, read again, are
// rendered by the peer renderer (librsvg, the library behind rsvg-convert) and compared pixel by
// pixel.
//
// Tolerance: a pixel differs when one of its premultiplied channels differs by more than 24 of 255;
// a picture differs when more than 0.5 % of its pixels do. The writer turns every shape into path
// data with 8 decimals and folds transforms into matrices, which moves anti-aliased edge pixels by
// a few levels but never by a tenth of the range; a lost clip, mask, filter or opacity changes far
// more than 0.5 % of a picture (the faults this guards against changed 5 % to 40 %).
//
// Reading the output back must also give the same size and the same three boxes for every element
// with an id.
//
// PICTOR_ROUNDTRIP_REPORT=1 lists every differing fixture of the peer's reference tests and of the
// Adwaita icons with its share of differing pixels, and every one whose size or boxes changed;
// PICTOR_ROUNDTRIP_OUTPUT=dir keeps what the writer wrote for each differing picture.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <iostream>

#include "support.hpp"

#ifdef PICTOR_HAVE_RSVG
#include <cairo.h>
#include <librsvg/rsvg.h>
#endif

namespace pictor_test {
namespace round_trip {
namespace {

// The ids the document gives its elements, in document order (duplicates kept once).
std::vector<std::string> element_ids(const std::string& svg) {
  static const std::regex id_attribute(R"~(\sid\s*=\s*(?:"([^"]*)"|'([^']*)'))~");
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), id_attribute); it != std::sregex_iterator(); ++it) {
    std::string id = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    if (!id.empty() && seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

// What a round trip changed of the document's size and of the three boxes of every element with an
// id; empty when nothing did. Boxes are 32-bit floats: they agree within a thousandth of their size.
std::vector<std::string> geometry_changes(client::SvgEngine& e, const std::string& svg, const std::string& written) {
  std::vector<std::string> changes;
  auto before = e.parse_string(svg);
  std::optional<client::SvgDocument> read_back;
  try {
    read_back = e.parse_string(written);
  } catch (const SvgNativeError& err) {
    return {"the output is refused: " + to_string(err)};
  }
  auto& after = *read_back;
  auto near = [](double a, double b) { return std::abs(a - b) <= 1e-3 * std::max({1.0, std::abs(a), std::abs(b)}); };
  auto text = [](const std::optional<SvgRect>& r) {
    if (!r) return std::string("absent");
    std::ostringstream out;
    out << r->x << " " << r->y << " " << r->width << " " << r->height;
    return out.str();
  };
  if (!near(before.size().width, after.size().width) || !near(before.size().height, after.size().height))
    changes.push_back("size");
  for (auto& id : element_ids(svg))
    for (auto [kind, name] : {std::pair{SvgBoundsKind::Geometry, "geometry"}, std::pair{SvgBoundsKind::Stroke, "stroke"},
                              std::pair{SvgBoundsKind::Layer, "layer"}}) {
      auto a = before.bounds(id, kind), b = after.bounds(id, kind);
      bool same = a.has_value() == b.has_value() &&
                  (!a || (near(a->x, b->x) && near(a->y, b->y) && near(a->width, b->width) && near(a->height, b->height)));
      if (!same) changes.push_back(id + " " + name + ": " + text(a) + " became " + text(b));
    }
  return changes;
}

#ifdef PICTOR_HAVE_RSVG

constexpr int kChannelTolerance = 24;
constexpr double kPixelShare = 0.005;
const char* kPeerReftests = "/usr/libexec/installed-tests/RSVG/fixtures/reftests";

struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// Renders at the size of `viewport`, the first picture's size, so that both are compared alike.
std::optional<Picture> render(const std::string& svg, int width = 0, int height = 0) {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  g_clear_error(&error);
  if (!handle) return std::nullopt;
  if (width == 0) {
    gdouble w = 0, h = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) w = h = 100;
    width = std::clamp(int(std::ceil(w)), 1, 1000);
    height = std::clamp(int(std::ceil(h)), 1, 1000);
  }
  Picture p{width, height, std::vector<uint32_t>(size_t(width) * height)};
  cairo_surface_t* surface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(p.pixels.data()),
                                                                 CAIRO_FORMAT_ARGB32, width, height, width * 4);
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, double(width), double(height)};
  bool ok = rsvg_handle_render_document(handle, cr, &viewport, &error);
  g_clear_error(&error);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  if (!ok) return std::nullopt;
  return p;
}

// The share of pixels that differ beyond the channel tolerance.
double difference(const Picture& a, const Picture& b) {
  size_t differing = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i)
    for (int shift = 0; shift < 32; shift += 8) {
      int x = int(a.pixels[i] >> shift & 255), y = int(b.pixels[i] >> shift & 255);
      if (std::abs(x - y) > kChannelTolerance) {
        ++differing;
        break;
      }
    }
  return a.pixels.empty() ? 0 : double(differing) / double(a.pixels.size());
}

client::SvgEngine font_engine() {
  auto options = default_options();
  options.fonts = {read_file(kDejaVuSans), read_file(kDejaVuSerif)};
  return engine(options);
}

// The corpora name families the engine's font database lacks; the writer then names the face it
// resolved, and the renderer draws that face where it drew its own choice before. So that both sides
// draw the same faces, this engine holds the faces the renderer's font configuration picks here for
// the generic families, with the same names; a family neither holds falls to Noto Sans on both sides.
client::SvgEngine renderer_engine() {
  const std::string noto = "/usr/share/fonts/truetype/noto/", dejavu = "/usr/share/fonts/truetype/dejavu/";
  auto options = default_options();
  options.default_font_family = "Noto Sans";
  options.sans_serif_font_family = options.cursive_font_family = options.fantasy_font_family = "Noto Sans";
  options.serif_font_family = "Noto Serif";
  options.monospace_font_family = "DejaVu Sans Mono";
  // systemLanguage and :lang() are resolved against the renderer's own languages too.
  options.languages.clear();
  for (const gchar* const* name = g_get_language_names(); *name; ++name) options.languages.emplace_back(*name);
  for (const char* face : {"NotoSans-Regular", "NotoSans-Bold", "NotoSans-Italic", "NotoSans-BoldItalic", "NotoSerif-Regular",
                           "NotoSerif-Bold", "NotoSerif-Italic", "NotoSerif-BoldItalic"})
    options.fonts.push_back(read_file(noto + face + ".ttf"));
  for (const char* face : {"DejaVuSans", "DejaVuSans-Bold", "DejaVuSerif", "DejaVuSansMono", "DejaVuSansMono-Bold"})
    options.fonts.push_back(read_file(dejavu + face + ".ttf"));
  return engine(options);
}

// The share of differing pixels after a round trip; nullopt when the input is not drawn at all.
std::optional<double> round_trip_difference(client::SvgEngine& e, const std::string& svg, std::string* refusal = nullptr,
                                           std::string* output = nullptr) {
  auto before = render(svg);
  if (!before) return std::nullopt;
  std::string written;
  try {
    written = e.parse_string(svg).to_svg(default_write_options());
    if (output) *output = written;
  } catch (const SvgNativeError& err) {
    if (refusal) *refusal = to_string(err);
    return std::nullopt;  // refused documents have nothing to keep
  }
  auto after = render(written, before->width, before->height);
  if (!after) return 1.0;
  return difference(*before, *after);
}

std::string read_text(const std::filesystem::path& p) {
  auto bytes = read_file(p.string());
  return std::string(bytes.begin(), bytes.end());
}

// The differing pictures of a folder's SVG files (references excluded), by their path under it.
std::vector<std::string> differing_pictures(client::SvgEngine& e, const std::string& root, bool report) {
  std::vector<std::string> differing;
  size_t count = 0, total = 0, moved = 0, elements = 0;
  if (!std::filesystem::exists(root)) return differing;
  for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    auto name = entry.path().filename().string();
    if (entry.path().extension() != ".svg" || name.find("-ref.") != std::string::npos) continue;
    ++total;
    std::string refusal, written;
    auto d = round_trip_difference(e, read_text(entry.path()), &refusal, &written);
    if (report && !refusal.empty()) std::cout << "refused: " << entry.path().string() << ": " << refusal << "\n";
    if (!written.empty()) {
      auto changes = geometry_changes(e, read_text(entry.path()), written);
      if (!changes.empty()) ++moved;
      elements += element_ids(read_text(entry.path())).size();
      if (report && !changes.empty())
        std::cout << "geometry changed: " << entry.path().string() << ": " << changes.size() << ", first " << changes.front() << "\n";
    }
    if (d && *d > kPixelShare) {
      ++count;
      differing.push_back(std::filesystem::relative(entry.path(), root).string());
      if (report) std::cout << "differs " << *d * 100 << " %: " << entry.path().string() << "\n";
      // PICTOR_ROUNDTRIP_OUTPUT=dir keeps what the writer wrote for each differing picture.
      if (const char* dir = std::getenv("PICTOR_ROUNDTRIP_OUTPUT"); report && dir) {
        auto name = std::filesystem::relative(entry.path(), root).string();
        std::replace(name.begin(), name.end(), '/', '_');
        std::ofstream(std::filesystem::path(dir) / name) << written;
      }
    }
  }
  if (report) std::cout << root << ": " << count << " of " << total << " pictures differ, " << moved << " change their size or the boxes of one of "
                      << elements << " elements with ids\n";
  return differing;
}

void expect_kept(client::SvgEngine& e, const std::string& svg, const std::string& what) {
  auto d = round_trip_difference(e, svg);
  ASSERT_TRUE(d) << what;
  EXPECT_LE(*d, kPixelShare) << what << "\n" << e.parse_string(svg).to_svg(default_write_options());
}

const std::string kHead = R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="100" height="100">)~";

TEST(RoundTrip, ClipPathsAndMasksFollowEachUser) {
  auto e = font_engine();
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"a clipped icon used twice",
       R"~(<defs><clipPath id="c"><circle cx="10" cy="10" r="8"/></clipPath>
          <g id="icon"><rect width="20" height="20" fill="blue" clip-path="url(#c)"/></g></defs>
          <use href="#icon" x="10" y="10"/><use href="#icon" x="60" y="50" transform="scale(1.2)"/>)~"},
      {"a mask used under two transforms",
       R"~(<defs><mask id="m"><rect x="2" y="2" width="10" height="10" fill="white"/></mask></defs>
          <rect width="20" height="20" fill="green" mask="url(#m)"/><rect width="20" height="20" fill="green" mask="url(#m)" transform="translate(50 50) scale(2)"/>)~"},
      {"clip content with opacity, a mask and a filter of its own",
       R"~(<filter id="f"><feFlood flood-opacity="0"/></filter><mask id="k"/>
          <clipPath id="c"><rect width="40" height="40" opacity="0"/><circle cx="70" cy="30" r="20" mask="url(#k)"/><rect y="60" width="40" height="40" filter="url(#f)"/></clipPath>
          <rect width="100" height="100" fill="lime" clip-path="url(#c)"/>)~"},
      {"a transformed clip path",
       R"~(<clipPath id="c" transform="translate(25 25)"><rect width="50" height="50"/></clipPath><rect width="100" height="100" fill="red" clip-path="url(#c)"/>)~"},
      {"clip content in object box units",
       R"~(<clipPath id="c" clipPathUnits="objectBoundingBox"><circle cx=".5" cy=".5" r=".5"/></clipPath>
          <rect x="10" y="10" width="40" height="60" fill="navy" clip-path="url(#c)"/><rect x="60" y="20" width="30" height="30" fill="navy" clip-path="url(#c)"/>)~"},
      {"mask content in object box units",
       R"~(<mask id="m" maskContentUnits="objectBoundingBox"><rect width=".5" height="1" fill="white"/></mask>
          <rect x="10" y="10" width="80" height="40" fill="purple" mask="url(#m)"/>)~"},
      {"a mask region in user space",
       R"~(<mask id="m" maskUnits="userSpaceOnUse" x="0" y="0" width="50" height="100"><rect width="100" height="100" fill="white"/></mask>
          <rect x="10" y="10" width="80" height="80" fill="olive" mask="url(#m)"/>)~"},
      {"a mask region in object box units",
       R"~(<mask id="m" x="0" y="0" width=".25" height="1"><rect width="100" height="100" fill="white"/></mask>
          <rect x="20" y="20" width="80" height="60" fill="teal" mask="url(#m)"/>)~"},
  };
  for (auto& c : cases) expect_kept(e, kHead + c.body + "</svg>", c.what);
}

TEST(RoundTrip, TheRootElementsOwnEffectsAreKept) {
  auto e = font_engine();
  const std::string body = R"~(<rect width="100" height="100" fill="orange"/><circle cx="50" cy="50" r="30" fill="black"/>)~";
  const std::string defs = R"~(<defs><clipPath id="c"><rect x="10" y="10" width="50" height="50"/></clipPath>
      <mask id="m"><rect x="30" y="0" width="70" height="100" fill="white"/></mask></defs>)~";
  for (const char* root : {R"~(opacity="0.5")~", R"~(clip-path="url(#c)")~", R"~(mask="url(#m)")~", R"~(opacity="0.3" clip-path="url(#c)" mask="url(#m)")~"})
    expect_kept(e, R"~(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100" )~" + std::string(root) + ">" + defs + body + "</svg>", root);
}

TEST(RoundTrip, PeerFixturesThatLostTheirClipsMasksAndRootEffects) {
  auto e = font_engine();
  for (const char* name : {"bugs/609-clippath-transform.svg", "bugs/181-inheritable-attrs-in-svg.svg", "bugs/761175-recursive-masks.svg"}) {
    std::filesystem::path p = std::filesystem::path(kPeerReftests) / name;
    if (!std::filesystem::exists(p)) GTEST_SKIP() << "the peer's fixtures (librsvg2-tests) are not installed";
    expect_kept(e, read_text(p), name);
  }
}

TEST(RoundTrip, FiltersKeepTheirAncestorsTransformsAndRegions) {
  auto e = font_engine();
  const std::string blur = R"~(<filter id="b"><feGaussianBlur stdDeviation="2"/></filter>
      <filter id="r" filterUnits="userSpaceOnUse" x="2" y="2" width="10" height="6"><feFlood flood-color="green"/></filter>)~";
  expect_kept(e, kHead + blur + R"~(<g transform="scale(4)"><rect x="5" y="5" width="10" height="10" fill="blue" filter="url(#b)"/></g></svg>)~",
              "a blur under scale(4)");
  expect_kept(e, kHead + blur + R"~(<g transform="translate(10 20) scale(3)"><g filter="url(#r)"><rect width="4" height="4"/></g></g></svg>)~",
              "a region in user space under a transform");
  for (const char* name : {"bugs/634324-blur-negative-transform.svg", "filter-effects-region.svg"}) {
    std::filesystem::path p = std::filesystem::path(kPeerReftests) / name;
    if (!std::filesystem::exists(p)) GTEST_SKIP() << "the peer's fixtures (librsvg2-tests) are not installed";
    expect_kept(e, read_text(p), name);
  }
  // The filtered group's boxes read back the same.
  auto doc = e.parse_string(kHead + blur + R"~(<g transform="rotate(30) scale(2)"><g id="f" filter="url(#b)"><rect x="5" y="5" width="10" height="10"/></g></g></svg>)~");
  auto again = e.parse_string(doc.to_svg(default_write_options()));
  for (auto kind : {SvgBoundsKind::Geometry, SvgBoundsKind::Stroke, SvgBoundsKind::Layer}) {
    auto a = doc.bounds("f", kind), b = again.bounds("f", kind);
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(a->x, b->x, 1e-3);
    EXPECT_NEAR(a->y, b->y, 1e-3);
    EXPECT_NEAR(a->width, b->width, 1e-3);
    EXPECT_NEAR(a->height, b->height, 1e-3);
  }
}

// A paint server that draws nothing leaves its element to the fallback paint after the reference.
TEST(RoundTrip, PaintFallbacksAreKept) {
  auto e = font_engine();
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"a pattern of no size", R"~(<pattern id="p"><rect width="10" height="10" fill="red"/></pattern>
          <rect width="80" height="80" fill="url(#p) lime" stroke="url(#p) blue" stroke-width="8"/>)~"},
      {"a pattern without content, currentColor fallback", R"~(<pattern id="p" width="10" height="10" patternUnits="userSpaceOnUse"/>
          <g color="purple"><circle cx="50" cy="50" r="40" fill="url(#p) currentColor"/></g>)~"},
  };
  for (auto& c : cases) expect_kept(e, kHead + c.body + "</svg>", c.what);
  std::filesystem::path p = std::filesystem::path(kPeerReftests) / "svg1.1/pservers-pattern-03-f.svg";
  if (!std::filesystem::exists(p)) GTEST_SKIP() << "the peer's fixtures (librsvg2-tests) are not installed";
  auto renderers_fonts = renderer_engine();
  expect_kept(renderers_fonts, read_text(p), p.string());
}

// Compositing properties of shapes and groups: the order of fill and stroke, blending, isolation.
TEST(RoundTrip, CompositingIsKept) {
  auto e = font_engine();
  const std::string backdrop = R"~(<rect width="100" height="50" fill="#00c0ff"/><rect y="50" width="100" height="50" fill="#ffc000"/>)~";
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"paint-order stroke", R"~(<rect x="20" y="20" width="60" height="60" fill="white" stroke="black" stroke-width="16" paint-order="stroke"/>)~"},
      {"paint-order markers stroke, inherited",
       R"~(<g style="paint-order: markers stroke"><circle cx="50" cy="50" r="30" fill="red" stroke="blue" stroke-width="20"/></g>)~"},
      {"paint-order fill keeps the stroke on top", R"~(<circle cx="50" cy="50" r="30" fill="red" stroke="blue" stroke-width="20" paint-order="fill"/>)~"},
      {"a blended shape", backdrop + R"~(<circle cx="50" cy="50" r="40" fill="#808080" style="mix-blend-mode: multiply"/>)~"},
      {"a blended group", backdrop + R"~(<g style="mix-blend-mode: difference"><circle cx="35" cy="50" r="30" fill="white"/><circle cx="65" cy="50" r="30" fill="red"/></g>)~"},
      {"an isolated group", backdrop + R"~(<g style="isolation: isolate"><circle cx="50" cy="50" r="40" fill="#808080" style="mix-blend-mode: screen"/></g>)~"},
  };
  for (auto& c : cases) expect_kept(e, kHead + c.body + "</svg>", c.what);
}

TEST(RoundTrip, TextKeepsTheStyleOfEachRun) {
  auto e = renderer_engine();  // bold and italic faces as the renderer has them
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"a hidden tspan", R"~(<text x="5" y="40" font-family="DejaVu Sans" font-size="20">foo <tspan visibility="hidden">bar</tspan> baz</text>)~"},
      {"text stroked under its fill", R"~(<text x="5" y="50" font-size="40" font-weight="bold" fill="navy" stroke="lime" stroke-width="8" style="paint-order: stroke">Hi</text>)~"},
      {"the font shorthand", R"~(<text x="5" y="40" style="font: italic bold 30px/2 'Noto Serif', serif">Ab<tspan style="font: 20px sans-serif">cd</tspan></text>)~"},
      {"an anchored text without a position", R"~(<text transform="translate(50 30)" font-size="16" text-anchor="middle">middle</text>
          <text transform="translate(90 60)" font-size="16" text-anchor="end">end</text>
          <text x="50" y="90" font-size="12" text-anchor="end">a<tspan x="50" y="75" text-anchor="start">b</tspan></text>)~"},
      {"a visible tspan in hidden text", R"~(<text x="5" y="40" font-size="20" visibility="hidden">foo <tspan visibility="visible">bar</tspan></text>)~"},
      {"font sizes by keyword", R"~(<text x="5" y="30" font-size="30">H<tspan dy="0.5em" style="font-size: smaller">pq</tspan></text>
          <text x="5" y="80" font-size="20">H<tspan font-size="larger">q<tspan font-size="larger">W</tspan></tspan></text>)~"},
  };
  for (auto& c : cases) expect_kept(e, kHead + c.body + "</svg>", c.what);
}

// The white space between the runs of a text is laid out as a space.
TEST(RoundTrip, TextKeepsTheSpaceBetweenItsRuns) {
  auto e = renderer_engine();
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"a space between two tspans", R"~(<text x="5" y="40" font-size="20"><tspan>foo</tspan> <tspan>bar</tspan></text>)~"},
      {"line breaks around tspans", "<text x=\"5\" y=\"40\" font-size=\"20\">\n  foo\n  <tspan>bar</tspan>\n  <tspan>baz</tspan>\n</text>"},
      {"a space inside a link", R"~(<text x="5" y="40" font-size="20"><a><tspan>foo</tspan> <tspan>bar</tspan></a></text>)~"},
  };
  for (auto& c : cases) expect_kept(e, kHead + c.body + "</svg>", c.what);
  std::filesystem::path p = std::filesystem::path(kPeerReftests) / "bugs/667-tspan-visibility.svg";
  if (!std::filesystem::exists(p)) GTEST_SKIP() << "the peer's fixtures (librsvg2-tests) are not installed";
  expect_kept(e, read_text(p), p.filename().string());
}

// FillPaint and StrokePaint are the filtered element's own paints, which its content must not take up.
TEST(RoundTrip, FiltersKeepTheirElementsPaints) {
  auto e = font_engine();
  const std::string filters = R"~(<filter id="f" x="0" y="0" width="1" height="1"><feComposite operator="arithmetic" in="FillPaint" in2="StrokePaint" k2="1" k3="0.5"/></filter>
      <filter id="s" x="-.2" y="-.2" width="1.4" height="1.4"><feGaussianBlur in="StrokePaint" stdDeviation="3"/><feMerge><feMergeNode/><feMergeNode in="SourceGraphic"/></feMerge></filter>)~";
  expect_kept(e, kHead + filters + R"~(<rect x="10" y="10" width="40" height="40" fill="#208040" stroke="#4000c0" filter="url(#f)"/></svg>)~", "a filtered shape");
  expect_kept(e, kHead + filters + R"~(<g fill="orange" fill-opacity="0.6" stroke="blue" filter="url(#s)"><circle cx="50" cy="50" r="25"/>
      <rect x="20" y="70" width="60" height="10" fill="green" stroke="none"/></g></svg>)~", "a filtered group");
}

// Servers are written apart from the elements around them, whose properties they inherit.
TEST(RoundTrip, PaintServersKeepWhatTheyInherit) {
  auto e = font_engine();
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"stops that inherit", R"~(<g stop-color="#f48" stop-opacity="0.5" color="yellow">
          <linearGradient id="a" stop-color="inherit"><stop offset="0" stop-color="green"/><stop offset="1" stop-color="inherit"/></linearGradient>
          <linearGradient id="b" stop-opacity="inherit"><stop offset="0" stop-color="green"/><stop offset="1" stop-color="green" stop-opacity="inherit"/></linearGradient>
          <linearGradient id="c"><stop offset="0" stop-color="green"/><stop offset="1" stop-color="currentColor"/></linearGradient></g>
          <rect width="30" height="30" fill="url(#a)"/><rect x="35" width="30" height="30" fill="url(#b)"/><rect x="70" width="30" height="30" fill="url(#c)"/>)~"},
      {"pattern content that inherits its fill", R"~(<g fill="blue" stroke="red" stroke-width="2"><pattern id="p" width="20" height="20" patternUnits="userSpaceOnUse">
          <circle cx="10" cy="10" r="6"/></pattern></g><rect width="100" height="100" fill="url(#p)"/>)~"},
  };
  for (auto& c : cases) expect_kept(e, kHead + c.body + "</svg>", c.what);
}

TEST(RoundTrip, FilterListsAreKept) {
  auto e = font_engine();
  const std::string filters = R"~(<filter id="blur"><feGaussianBlur stdDeviation="3"/></filter>
      <filter id="hue"><feColorMatrix type="hueRotate" values="90"/></filter>
      <filter id="move" x="0" y="0" width="2" height="2"><feOffset dx="20" dy="10"/></filter>)~";
  for (const char* list : {"url(#blur) url(#hue)", "url(#hue) url(#move)", "url(#move) url(#blur) url(#hue)", "url(#blur) url(#missing)"}) {
    std::string svg = kHead + filters + R"~(<ellipse id="el" cx="40" cy="40" rx="30" ry="20" fill="red" filter=")~" + list + R"~("/></svg>)~";
    expect_kept(e, svg, list);
    auto changes = geometry_changes(e, svg, e.parse_string(svg).to_svg(default_write_options()));
    EXPECT_TRUE(changes.empty()) << list << ": " << changes.front();
  }
}

// An image primitive draws the element it names: the output holds that element, under a fresh id
// when the picture draws it as well.
TEST(RoundTrip, FilterImagesKeepTheElementTheyDraw) {
  auto e = font_engine();
  const std::string filter = R"~(<filter id="f" filterUnits="userSpaceOnUse" x="0" y="0" width="100" height="100">
      <feImage href="#tri"/><feComposite in2="SourceGraphic" operator="xor"/></filter>)~";
  const std::string shape = R"~(<rect x="30" y="30" width="60" height="60" fill="blue" filter="url(#f)"/>)~";
  expect_kept(e, kHead + "<defs><path id=\"tri\" d=\"M 0 0 L 70 0 L 0 70 Z\" fill=\"#f0f\"/></defs>" + filter + shape + "</svg>",
              "an element in defs");
  std::string drawn = kHead + R"~(<g transform="translate(20 0)"><path id="tri" d="M 0 0 L 70 0 L 0 70 Z" fill="#f0f" transform="translate(5 5)"/></g>)~" +
                      filter + shape + "</svg>";
  expect_kept(e, drawn, "an element the picture draws too");
  auto written = e.parse_string(drawn).to_svg(default_write_options());
  const std::regex tri_id(R"~(\sid="tri")~");
  EXPECT_EQ(std::distance(std::sregex_iterator(written.begin(), written.end(), tri_id), std::sregex_iterator()), 1) << written;
  std::filesystem::path p = std::filesystem::path(kPeerReftests) / "svg1.1/filters-composite-02-b.svg";
  if (!std::filesystem::exists(p)) GTEST_SKIP() << "the peer's fixtures (librsvg2-tests) are not installed";
  auto labels = renderer_engine();  // the fixture's labels in the renderer's faces
  expect_kept(labels, read_text(p), p.filename().string());
}

// Markers and nested pictures show what lies inside their viewports only (unless their
// overflow is visible).
TEST(RoundTrip, ViewportsCutWhatLiesOutside) {
  auto e = font_engine();
  const std::string marker = R"~(<marker id="m" markerWidth="10" markerHeight="10" refX="2" refY="2" markerUnits="userSpaceOnUse" %s>
      <path d="M 0 0 L 30 30 L 0 25 Z" fill="green"/></marker>)~";
  for (std::string attributes : {"", "overflow=\"visible\"", "viewBox=\"0 0 20 20\" orient=\"auto\""}) {
    std::string defs = marker;
    defs.replace(defs.find("%s"), 2, attributes);
    expect_kept(e, kHead + defs + R"~(<path d="M 10 10 L 40 40 L 80 20" stroke="black" marker-start="url(#m)" marker-mid="url(#m)" marker-end="url(#m)"/></svg>)~",
                attributes);
  }
  const std::string content = R"~(<circle cx="20" cy="20" r="30" fill="navy"/>)~";
  expect_kept(e, kHead + R"~(<svg x="10" y="10" width="40" height="40">)~" + content + "</svg></svg>", "a nested picture");
  expect_kept(e, kHead + R"~(<svg x="50" y="50" width="40" height="40" viewBox="0 0 20 20" overflow="visible">)~" + content + "</svg></svg>",
              "a nested picture whose overflow is visible");
  expect_kept(e, kHead + R"~(<svg x="50" y="50" width="40" height="20" viewBox="0 0 40 40" preserveAspectRatio="xMinYMin slice">)~" + content + "</svg></svg>",
              "a nested picture that slices its view box");
}

// Attribute selectors test what the document wrote, whatever earlier rules set in its place.
TEST(RoundTrip, StyleRulesMatchTheDocumentsAttributes) {
  auto e = font_engine();
  expect_kept(e, kHead + R"~(<style>* { stroke: black; stroke-width: 1 } [stroke-width="3"] { fill: green } rect[fill] { fill: orange }</style>
      <rect x="10" y="10" width="30" height="30" stroke-width="3"/><rect x="50" y="10" width="30" height="30"/>
      <g style="fill: blue"><rect x="10" y="50" width="30" height="30"/></g></svg>)~", "attribute selectors after a universal rule");
}

// A style sheet's `marker`; a filter region that a renderer rounds apart for a group and for a shape.
TEST(RoundTrip, PeerFixturesThatLostMarkersOrMovedFilterRegions) {
  auto e = renderer_engine();
  for (const char* name : {"svg1.1/painting-marker-03-f.svg", "svg1.1/filters-turb-01-f.svg"}) {
    std::filesystem::path p = std::filesystem::path(kPeerReftests) / name;
    if (!std::filesystem::exists(p)) GTEST_SKIP() << "the peer's fixtures (librsvg2-tests) are not installed";
    expect_kept(e, read_text(p), name);
  }
}

// `marker` exists only in style sheets: it sets the three markers at once.
TEST(RoundTrip, TheMarkerShorthandPlacesEveryMarker) {
  auto e = font_engine();
  const std::string defs = R"~(<defs><marker id="m" markerWidth="12" markerHeight="12" refX="6" refY="6" markerUnits="userSpaceOnUse">
      <rect width="12" height="12" fill="blue"/></marker></defs>)~";
  const std::string path = R"~(<polyline points="10,10 50,90 90,10" fill="none" stroke="black" stroke-width="2")~";
  for (std::string sheet : {"<style>polyline { marker: url(#m) }</style>" + defs + path + "/>",
                            defs + path + R"~( style="marker: url(#m)"/>)~"}) {
    expect_kept(e, kHead + sheet + "</svg>", sheet);
  }
}

TEST(RoundTrip, RenderingHintsAreKept) {
  auto e = font_engine();
  expect_kept(e, kHead + R"~(<rect x="20" y="20" width="60" height="60" transform="rotate(20 50 50)" shape-rendering="crispEdges"/>
      <g shape-rendering="optimizeSpeed"><circle cx="20" cy="80" r="15" fill="red"/></g></svg>)~", "shape-rendering");
}

// Pictures that style sheets of structural, negated and language selectors paint, a switch decides
// by its conditions, or small capitals set.
TEST(RoundTrip, PeerFixturesOfSelectorsConditionsAndSmallCaps) {
  auto e = renderer_engine();
  for (const char* name : {"structural-pseudo-classes.svg", "xml-lang-css.svg", "xml-lang-css-inherit.svg",
                           "svg1.1/struct-cond-03-t.svg", "bugs/668-small-caps.svg"}) {
    std::filesystem::path p = std::filesystem::path(kPeerReftests) / name;
    if (!std::filesystem::exists(p)) GTEST_SKIP() << "the peer's fixtures (librsvg2-tests) are not installed";
    expect_kept(e, read_text(p), name);
  }
}

TEST(RoundTrip, SmallCapsAreWrittenAndLaidOut) {
  auto e = renderer_engine();  // its Noto Sans has small capitals
  const std::string text = R"~(x="5" y="60" font-family="Noto Sans" font-size="30">Small Caps</text>)~";
  for (std::string body : {R"~(<text id="t" font-variant="small-caps" )~" + text, R"~(<text id="t" style="font-variant: small-caps" )~" + text,
                           R"~(<g font-variant="small-caps"><text id="t" )~" + text + "</g>",
                           std::string(R"~(<text id="t" style="font: small-caps 30px Noto Sans" x="5" y="60">Small Caps</text>)~")}) {
    std::string svg = kHead + body + "</svg>";
    expect_kept(e, svg, body);
    // The glyph paths are the face's small capitals too, as the renderer draws them.
    auto paths = default_write_options();
    paths.text_mode = SvgTextMode::Paths;
    auto before = render(svg);
    ASSERT_TRUE(before);
    auto after = render(e.parse_string(svg).to_svg(paths), before->width, before->height);
    ASSERT_TRUE(after);
    EXPECT_LE(difference(*before, *after), kPixelShare) << body;
  }
  auto caps = e.parse_string(kHead + R"~(<text id="t" font-variant="small-caps" )~" + text + "</svg>").bounds("t", SvgBoundsKind::Geometry);
  auto plain = e.parse_string(kHead + R"~(<text id="t" )~" + text + "</svg>").bounds("t", SvgBoundsKind::Geometry);
  ASSERT_TRUE(caps && plain);
  EXPECT_GT(std::abs(caps->width - plain->width), 1);
}

#endif

// Reading the output back gives the same size and the same three boxes for every element.
TEST(RoundTrip, SizeAndBoxesOfEveryElementAreKept) {
  auto options = default_options();
  options.fonts = {read_file(kDejaVuSans)};
  auto e = engine(options);
  const std::string head = R"~(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )~";
  const std::string fixtures[] = {
      head + R"~(width="120" height="80" viewBox="0 0 60 40"><defs><filter id="b"><feGaussianBlur stdDeviation="2"/></filter>
        <clipPath id="c" clipPathUnits="objectBoundingBox"><circle cx=".5" cy=".5" r=".4"/></clipPath>
        <mask id="m"><rect id="mr" width="30" height="40" fill="white"/></mask>
        <marker id="k" markerWidth="4" markerHeight="4" refX="2" refY="2"><circle cx="2" cy="2" r="2"/></marker></defs>
        <g id="outer" transform="rotate(15) scale(1.5)"><g id="blurred" filter="url(#b)"><rect id="r1" x="2" y="2" width="8" height="6" stroke="red" stroke-width="3"/></g>
        <path id="line" d="M 0 30 L 40 30" stroke="blue" stroke-width="2" marker-end="url(#k)"/></g>
        <g id="clipped" clip-path="url(#c)" mask="url(#m)"><ellipse id="el" cx="30" cy="20" rx="20" ry="10" fill="green"/></g>
        <text id="t" x="5" y="35" font-size="8" stroke="black">A<tspan id="ts" dy="-2" font-size="5">bc</tspan></text></svg>)~",
      head + R"~(width="10cm" height="5cm"><defs><g id="icon"><rect id="ir" width="10" height="10" stroke="black" stroke-width="4"/></g></defs>
        <use id="u1" href="#icon" x="20" y="10"/><use id="u2" href="#icon" transform="translate(100 50) scale(3)"/>
        <svg id="inner" x="150" y="20" width="60" height="60" viewBox="0 0 10 10"><circle id="ic" cx="5" cy="5" r="8" fill="navy"/></svg>
        <image id="img" x="250" y="10" width="40" height="30" href="data:image/svg+xml;utf8,%3Csvg xmlns='http://www.w3.org/2000/svg' width='4' height='3'/%3E"/></svg>)~",
  };
  for (auto& svg : fixtures) {
    ASSERT_GE(element_ids(svg).size(), 7u);
    std::string written = e.parse_string(svg).to_svg(default_write_options());
    auto changes = geometry_changes(e, svg, written);
    EXPECT_TRUE(changes.empty()) << changes.front() << "\n" << written;
  }
}

// The engine's three rendering defaults stand in where a document gives no hint (or `auto`).
TEST(RoundTrip, RenderingHintsTakeTheEnginesDefaults) {
  auto options = default_options();
  options.fonts = {read_file(kDejaVuSans)};
  options.shape_rendering = SvgShapeRendering::CrispEdges;
  options.text_rendering = SvgTextRendering::OptimizeSpeed;
  options.image_rendering = SvgImageRendering::Pixelated;
  const std::string image = "data:image/svg+xml;utf8,%3Csvg xmlns='http://www.w3.org/2000/svg' width='4' height='4'/%3E";
  auto doc = engine(options).parse_string(R"~(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">
      <rect id="a" width="10" height="10"/><rect id="b" width="10" height="10" shape-rendering="auto"/>
      <rect id="c" width="10" height="10" shape-rendering="geometricPrecision"/>
      <text id="t" y="20">x</text><text id="u" y="40" text-rendering="geometricPrecision">y</text>
      <image id="i" width="8" height="8" href=")~" + image + R"~("/><image id="j" width="8" height="8" image-rendering="optimizeSpeed" href=")~" +
                                         image + R"~("/></svg>)~");
  std::string out = doc.to_svg(default_write_options());
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(R"(shape-rendering="crispEdges")"), 2u) << out;
  EXPECT_EQ(count("shape-rendering="), 2u) << out;
  EXPECT_EQ(count(R"(text-rendering="optimizeSpeed")"), 1u) << out;
  EXPECT_EQ(count(R"(text-rendering="geometricPrecision")"), 1u) << out;
  EXPECT_EQ(count(R"(image-rendering="pixelated")"), 1u) << out;
  EXPECT_EQ(count(R"(image-rendering="optimizeSpeed")"), 1u) << out;
}

#ifdef PICTOR_HAVE_RSVG

// The peer draws these inputs against the SVG rules and their output by them: a tspan's list of x
// positions (the peer takes the first only, as the fixture itself says), a clip path on a child of a
// clipPath (which the peer ignores: the fixture is one it marks as ignored), a tref (the peer has
// none), and the white space between right-to-left runs (which the peer draws at the line's end).
TEST(RoundTrip, EveryPictureOfTheCorporaIsKept) {
  if (!std::filesystem::exists(kPeerReftests)) GTEST_SKIP() << "the peer's fixtures (librsvg2-tests) are not installed";
  auto e = renderer_engine();
  const std::set<std::string> drawn_against_the_rules = {"bugs/481-tspan-uses-at-least-first-x.svg",
                                                         "svg1.1/ignore-masking-path-07-b.svg", "svg1.1/text-tref-02-b.svg",
                                                         "rtl-tspan.svg"};
  for (auto& name : differing_pictures(e, kPeerReftests, false)) EXPECT_TRUE(drawn_against_the_rules.count(name)) << name;
  EXPECT_EQ(differing_pictures(e, "/usr/share/icons/Adwaita", false), std::vector<std::string>{});
}

TEST(RoundTrip, CorporaReport) {
  if (!std::getenv("PICTOR_ROUNDTRIP_REPORT")) GTEST_SKIP() << "set PICTOR_ROUNDTRIP_REPORT=1 to measure the corpora";
  auto e = renderer_engine();
  differing_pictures(e, kPeerReftests, true);
  differing_pictures(e, "/usr/share/icons/Adwaita", true);
}

#endif

}  // namespace
}  // namespace round_trip
}  // namespace pictor_test
