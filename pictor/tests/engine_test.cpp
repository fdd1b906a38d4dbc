// Engine construction: the option checks in their order, and the font files.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "support.hpp"

namespace pictor_test {
namespace {

std::string construction_failure(const SvgNativeOptions& o) {
  try {
    client::SvgEngine::create(o);
  } catch (const SvgNativeError& e) {
    return to_string(e);
  }
  return "(created)";
}

struct OptionCase {
  const char* name;
  std::function<void(SvgNativeOptions&)> change;
  std::string expected;
};

TEST(EngineOptions, ChecksInTheirOrder) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const std::string number = " must be finite, positive, and representable as f32)";
  std::vector<OptionCase> cases = {
      {"dpi 0", [](auto& o) { o.dpi = 0; }, "InvalidOptions(details=dpi" + number},
      {"dpi -1", [](auto& o) { o.dpi = -1; }, "InvalidOptions(details=dpi" + number},
      {"dpi NaN", [&](auto& o) { o.dpi = nan; }, "InvalidOptions(details=dpi" + number},
      {"dpi infinite", [&](auto& o) { o.dpi = inf; }, "InvalidOptions(details=dpi" + number},
      {"dpi 3.5e38", [](auto& o) { o.dpi = 3.5e38; }, "InvalidOptions(details=dpi" + number},
      {"dpi max float", [](auto& o) { o.dpi = 3.4028234663852886e38; }, "(created)"},
      {"dpi and width 0: dpi first", [](auto& o) { o.dpi = 0; o.default_width = 0; }, "InvalidOptions(details=dpi" + number},
      {"font size", [](auto& o) { o.default_font_size = -2; }, "InvalidOptions(details=defaultFontSize" + number},
      {"font size before width", [](auto& o) { o.default_font_size = 0; o.default_width = 0; },
       "InvalidOptions(details=defaultFontSize" + number},
      {"width", [&](auto& o) { o.default_width = inf; }, "InvalidOptions(details=defaultWidth" + number},
      {"height", [](auto& o) { o.default_height = 0; }, "InvalidOptions(details=defaultHeight" + number},
      {"width narrows to zero", [](auto& o) { o.default_width = 1e-50; },
       "InvalidOptions(details=default viewport must have positive finite dimensions)"},
      {"viewport before families", [](auto& o) { o.default_height = 1e-50; o.default_font_family = ""; },
       "InvalidOptions(details=default viewport must have positive finite dimensions)"},
      {"default family empty", [](auto& o) { o.default_font_family = ""; },
       "InvalidOptions(details=defaultFontFamily must not be blank)"},
      {"serif spaces", [](auto& o) { o.serif_font_family = "   "; }, "InvalidOptions(details=serifFontFamily must not be blank)"},
      {"sans-serif before serif", [](auto& o) { o.serif_font_family = " "; o.sans_serif_font_family = "\t"; },
       "InvalidOptions(details=sansSerifFontFamily must not be blank)"},
      {"monospace no-break space", [](auto& o) { o.monospace_font_family = "\u00a0\u3000"; },
       "InvalidOptions(details=monospaceFontFamily must not be blank)"},
      {"cursive", [](auto& o) { o.cursive_font_family = "\n"; }, "InvalidOptions(details=cursiveFontFamily must not be blank)"},
      {"fantasy", [](auto& o) { o.fantasy_font_family = ""; }, "InvalidOptions(details=fantasyFontFamily must not be blank)"},
      {"families before languages", [](auto& o) { o.fantasy_font_family = ""; o.languages = {""}; },
       "InvalidOptions(details=fantasyFontFamily must not be blank)"},
      {"blank language", [](auto& o) { o.languages = {"en", " ", "de"}; },
       "InvalidOptions(details=languages must not contain blank values)"},
      {"no languages", [](auto& o) { o.languages = {}; }, "(created)"},
      {"family with spaces around", [](auto& o) { o.default_font_family = " DejaVu Sans "; }, "(created)"},
      {"languages before fonts", [](auto& o) { o.languages = {""}; o.fonts = {{1}}; },
       "InvalidOptions(details=languages must not contain blank values)"},
  };
  for (auto& c : cases) {
    auto o = default_options();
    c.change(o);
    EXPECT_EQ(construction_failure(o), c.expected) << c.name;
  }
}

TEST(EngineFonts, FontFilesAsBytes) {
  auto sans = read_file(kDejaVuSans), serif = read_file(kDejaVuSerif), noto = read_file(kNotoSans);
  std::vector<uint8_t> garbage(1000, 0x42);
  // A collection header that declares no face.
  std::vector<uint8_t> empty_collection = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 0};
  struct FontCase {
    const char* name;
    std::vector<std::vector<uint8_t>> fonts;
    std::string expected;
  };
  std::vector<FontCase> cases = {
      {"none", {}, "(created)"},
      {"three faces", {sans, serif, noto}, "(created)"},
      {"a repeated blob", {sans, sans}, "(created)"},
      {"garbage after a face", {sans, garbage, garbage}, "InvalidFont(index=1)"},
      {"an empty blob", {sans, serif, {}}, "InvalidFont(index=2)"},
      {"a collection declaring no face", {empty_collection}, "InvalidFont(index=0)"},
  };
  for (auto& c : cases) {
    auto o = default_options();
    o.fonts = c.fonts;
    EXPECT_EQ(construction_failure(o), c.expected) << c.name;
  }
}

// A collection of `count` entries that all point at one copy of a plain face.
std::vector<uint8_t> collection_of(const std::vector<uint8_t>& face, uint32_t count) {
  uint32_t header = 12 + 4 * count;
  WireWriter w;
  for (char c : std::string("ttcf")) w.u8(static_cast<uint8_t>(c));
  w.u32(0x00010000);
  w.u32(count);
  for (uint32_t i = 0; i < count; ++i) w.u32(header);
  auto out = w.data();
  std::vector<uint8_t> shifted = face;
  // Table offsets of a collection count from its start: move each record's offset by the header.
  uint16_t tables = static_cast<uint16_t>(face[4] << 8 | face[5]);
  for (uint16_t t = 0; t < tables; ++t) {
    size_t at = 12 + 16 * t + 8;
    uint32_t offset = uint32_t(face[at]) << 24 | uint32_t(face[at + 1]) << 16 | uint32_t(face[at + 2]) << 8 | face[at + 3];
    offset += header;
    for (int k = 0; k < 4; ++k) shifted[at + k] = static_cast<uint8_t>(offset >> (24 - 8 * k));
  }
  out.insert(out.end(), shifted.begin(), shifted.end());
  return out;
}

TEST(EngineFonts, CollectionsAreReadFaceByFace) {
  auto sans = read_file(kDejaVuSans);
  auto o = default_options();
  o.fonts = {collection_of(sans, 2)};
  EXPECT_EQ(construction_failure(o), "(created)");
  // A collection whose only face is zeros adds nothing.
  o.fonts = {sans, collection_of(std::vector<uint8_t>(sans.size(), 0), 1)};
  EXPECT_EQ(construction_failure(o), "InvalidFont(index=1)");
}

TEST(EngineParse, DocumentsAreIndependentOfTheEngine) {
  std::optional<client::SvgDocument> doc;
  {
    auto o = default_options();
    o.fonts = {read_file(kDejaVuSans)};
    auto e = client::SvgEngine::create(o);
    doc = e.parse_string(R"(<svg xmlns="http://www.w3.org/2000/svg"><text id="t" x="1" y="20">Hi</text></svg>)");
  }
  EXPECT_TRUE(doc->has_text());
  EXPECT_EQ(doc->size(), (SvgSize{100, 100}));  // the default size stands in
}

TEST(EngineParse, UserStyleSheetAndDefaultSizeApply) {
  auto o = default_options();
  o.default_width = 300;
  o.default_height = 150;
  o.style_sheet = "rect { stroke: black; stroke-width: 10 }";
  auto doc = client::SvgEngine::create(o).parse_string(
      R"(<svg xmlns="http://www.w3.org/2000/svg"><rect id="r" x="10" y="10" width="10" height="10"/></svg>)");
  EXPECT_EQ(doc.size(), (SvgSize{300, 150}));
  EXPECT_EQ(doc.bounds("r", SvgBoundsKind::Stroke), (SvgRect{5, 5, 20, 20}));
}

TEST(EngineParse, LanguagesChooseTheSwitchBranch) {
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><switch>
      <rect id="de" systemLanguage="de" width="1" height="1"/>
      <rect id="en" systemLanguage="en-US, fr" width="2" height="2"/>
      <foreignObject width="9" height="9"/><rect id="other" width="3" height="3"/></switch></svg>)";
  struct LanguageCase {
    std::vector<std::string> languages;
    const char* shown;
  };
  for (auto& c : std::vector<LanguageCase>{{{"de"}, "de"}, {{"en"}, "en"}, {{"fr-CA"}, "en"}, {{}, "other"}, {{"ja"}, "other"}}) {
    auto o = default_options();
    o.languages = c.languages;
    auto doc = client::SvgEngine::create(o).parse_string(svg);
    for (const char* id : {"de", "en", "other"})
      EXPECT_EQ(doc.bounds(id, SvgBoundsKind::Geometry).has_value(), std::string(id) == c.shown)
          << id << " with " << (c.languages.empty() ? "no language" : c.languages[0]);
  }
}

}  // namespace
}  // namespace pictor_test
