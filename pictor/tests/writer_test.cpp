// to_svg: its option checks, the written form (ids, precision, quotes, indentation, text modes), the
// font families it resolves, the viewport fitting, and outputs checked by xmllint, by parsing them
// again and by rendering them with rsvg-convert next to their originals.
#ifdef PICTOR_HAVE_RSVG
#include <cairo.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "support.hpp"

namespace pictor_test {
namespace {

const std::string kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

client::SvgEngine font_engine(std::vector<std::string> files = {kDejaVuSans, kDejaVuSerif, kDejaVuMono},
                              std::string default_family = "DejaVu Sans") {
  auto o = default_options();
  o.default_font_family = default_family;
  for (auto& f : files) o.fonts.push_back(read_file(f));
  return client::SvgEngine::create(o);
}

std::string option_failure(const client::SvgDocument& doc, const SvgNativeWriteOptions& o) {
  try {
    doc.to_svg(o);
  } catch (const SvgNativeError& e) {
    if (auto* v = e.get_if<SvgNativeError::InvalidOptions>()) return v->details;
    return to_string(e);
  }
  return "(written)";
}

// The part of `text` after `from` up to the next `to`.
std::string between(const std::string& text, const std::string& from, char to) {
  size_t a = text.find(from);
  if (a == std::string::npos) return "(absent)";
  a += from.size();
  return text.substr(a, text.find(to, a) - a);
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/pictor-writer-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) const {
    auto p = (path / name).string();
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

bool well_formed(const std::string& svg) {
  TempDir dir;
  auto file = dir.write("out.svg", svg);
  return std::system(("xmllint --noout '" + file + "' 2>/dev/null").c_str()) == 0;
}

const std::string kHead = R"~(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="50">)~";

TEST(WriteOptions, ChecksInOrder) {
  auto doc = parse(kHead + R"~(<rect x="10" y="10" width="20" height="10"/></svg>)~");
  struct Case {
    const char* name;
    unsigned coordinates, transforms;
    SvgIndentKind indent;
    unsigned indent_spaces;
    SvgIndentKind attributes;
    unsigned attributes_spaces;
    std::optional<double> padding;
    std::string expected;
  };
  using K = SvgIndentKind;
  const std::string padding_text = "expandViewportToContent padding must be finite, non-negative, and representable as f32";
  std::vector<Case> cases = {
      {"all at their limits", 255, 255, K::Spaces, 255, K::Spaces, 255, std::nullopt, "(written)"},
      {"coordinates first", 256, 256, K::Spaces, 256, K::Spaces, 256, -1.0, "coordinatesPrecision must be at most 255"},
      {"transforms next", 8, 256, K::Spaces, 256, K::Spaces, 256, std::nullopt, "transformsPrecision must be at most 255"},
      {"indent spaces", 8, 8, K::Spaces, 256, K::Spaces, 256, std::nullopt, "indent spaces must be at most 255"},
      {"tabs ignore the count", 8, 8, K::Tabs, 1000, K::None, 1000, std::nullopt, "(written)"},
      {"attribute spaces", 8, 8, K::None, 1000, K::Spaces, 256, std::nullopt, "attributesIndent spaces must be at most 255"},
      {"option errors win over the padding", 8, 8, K::Spaces, 300, K::None, 0, -1.0, "indent spaces must be at most 255"},
      {"negative padding", 8, 8, K::None, 0, K::None, 0, -1.0, padding_text},
      {"infinite padding", 8, 8, K::None, 0, K::None, 0, std::numeric_limits<double>::infinity(), padding_text},
      {"padding not a number", 8, 8, K::None, 0, K::None, 0, std::nan(""), padding_text},
      {"padding beyond f32", 8, 8, K::None, 0, K::None, 0, 1e39, padding_text},
      {"negative zero padding", 8, 8, K::None, 0, K::None, 0, -0.0, "(written)"},
      {"zero padding", 8, 8, K::None, 0, K::None, 0, 0.0, "(written)"},
      {"a padding as large as f32 allows", 8, 8, K::None, 0, K::None, 0, 3.4028234663852886e38,
       "expandViewportToContent padding produces a non-finite viewport"},
  };
  for (auto& c : cases) {
    auto o = default_write_options();
    o.coordinates_precision = c.coordinates;
    o.transforms_precision = c.transforms;
    o.indent_kind = c.indent;
    o.indent_spaces = c.indent_spaces;
    o.attributes_indent_kind = c.attributes;
    o.attributes_indent_spaces = c.attributes_spaces;
    o.expand_viewport_padding = c.padding;
    EXPECT_EQ(option_failure(doc, o), c.expected) << c.name;
  }
}

TEST(ViewportFitting, ContentBoxWithTheWritersWhiteSpace) {
  auto doc = parse(kHead + R"~(<rect x="10" y="10" width="20" height="10"/></svg>)~");
  auto o = default_write_options();
  o.expand_viewport_padding = 5;
  auto plain = doc.to_svg(o);
  EXPECT_EQ(plain.rfind(R"~(<svg width="30" height="20" viewBox="5 5 30 20" xmlns="http://www.w3.org/2000/svg">)~", 0), 0u) << plain;
  o.attributes_indent_kind = SvgIndentKind::Spaces;
  o.attributes_indent_spaces = 3;
  o.use_single_quote = true;
  auto indented = doc.to_svg(o);
  EXPECT_EQ(indented.rfind("<svg\n   width='30'\n   height='20'\n   viewBox='5 5 30 20'\n   xmlns='http://www.w3.org/2000/svg'", 0), 0u)
      << indented;
  EXPECT_TRUE(well_formed(plain));
  EXPECT_TRUE(well_formed(indented));
}

TEST(ViewportFitting, WhatCountsAsContent) {
  struct Case {
    const char* name;
    std::string body;
    double padding;
    std::string view_box;
  };
  std::vector<Case> cases = {
      {"no element", "", 0, "0 0 100 50"},
      {"a filled background is left out", R"~(<rect width="100" height="50" fill="red"/>)~", 0, "0 0 100 50"},
      {"a stroked background counts with its stroke",
       R"~(<rect x="1" y="1" width="98" height="48" fill="red" stroke="blue" stroke-width="2"/>)~", 0, "0 0 100 50"},
      {"a background beside content", R"~(<rect width="100" height="50"/><circle cx="20" cy="20" r="5"/>)~", 1, "14 14 12 12"},
      {"group of opacity 0", R"~(<g opacity="0"><rect x="10" y="10" width="5" height="5"/></g>)~", 0, "0 0 100 50"},
      {"unpainted and hidden shapes", R"~(<rect x="10" y="10" width="5" height="5" fill="none"/>
          <rect x="20" y="20" width="5" height="5" visibility="hidden"/><rect x="30" y="30" width="5" height="5" fill-opacity="0"/>)~",
       0, "0 0 100 50"},
      {"far outside is dropped", R"~(<rect x="500" y="10" width="5" height="5"/><rect x="40" y="5" width="10" height="0.5"/>)~", 0,
       "40 5 10 0.5"},
      {"fractions in shortest form", R"~(<rect x="0.1" y="-2.25" width="10.4" height="2.25"/>)~", 0, "0.1 -2.25 10.4 2.25"},
  };
  for (auto& c : cases) {
    auto o = default_write_options();
    o.expand_viewport_padding = c.padding;
    auto out = parse(kHead + c.body + "</svg>").to_svg(o);
    EXPECT_EQ(between(out, "viewBox=\"", '"'), c.view_box) << c.name << "\n" << out;
  }
}

TEST(ViewportFitting, AContentBoxOfNoAreaIsRefusedUnlessPaddingWidensIt) {
  // Filled lines paint nothing, yet their boxes are content: of no height, and of no width.
  for (const char* line : {R"~(<path d="M0 5 H40" fill="red"/>)~", R"~(<path d="M5 0 V40" fill="red"/>)~"}) {
    auto doc = parse(kHead + line + "</svg>");
    auto o = default_write_options();
    o.expand_viewport_padding = 0;
    EXPECT_EQ(option_failure(doc, o), "expandViewportToContent padding produces an empty viewport") << line;
    o.expand_viewport_padding = 1;
    auto out = doc.to_svg(o);
    EXPECT_NO_THROW(parse(out)) << out;
  }
  auto o = default_write_options();
  o.expand_viewport_padding = 1;
  EXPECT_EQ(between(parse(kHead + R"~(<path d="M0 5 H40" fill="red"/></svg>)~").to_svg(o), "viewBox=\"", '"'), "-1 4 42 2");
}

TEST(WrittenForm, NumbersReadAndWrittenExactly) {
  // Written with 20 decimals, a coordinate shows the double it was read as: the nearest to its text.
  auto exact = [](const char* text) {
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, std::strtod(text, nullptr), std::chars_format::fixed, 20);
    std::string s(buf, r.ptr);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s == "-0" ? std::string("0") : s;
  };
  const char* numbers[] = {"0.1",        "-2.25",          "123456.789012345", "0.000123456789012", "9.99999999999999",
                           "1234567890.12345", "0.30000000000000004", "5.",          ".5",                "+3",
                           "-0.0",       "1e2",            "1.5E-3",           "7",                 "-987654321098765",
                           "9007199254740993", "0.1234567890123456789", "0.3", "0.7", "2.675", "4.35", "-1.1"};
  auto o = default_write_options();
  o.coordinates_precision = 20;
  for (const char* n : numbers) {
    auto out = parse(kHead + "<path d=\"M" + n + " 1L2 2\"/></svg>").to_svg(o);
    EXPECT_EQ(between(out, " d=\"M ", ' '), exact(n)) << n;
  }
}

TEST(WrittenForm, LongPathDataIsWrittenBackSegmentForSegment) {
  // Lines, curves and closes of 40,000 points and more; wherever the kept points move on to their
  // next block (every 16,384 points) a curve straddles the step.
  constexpr size_t kBlock = 16384;
  std::string d = "M0 0", expected = "M 0 0";
  size_t points = 1;
  for (int i = 1; points < 40000; ++i) {
    std::string x = std::to_string(i % 97), y = std::to_string(i % 89), x2 = std::to_string(i % 83);
    bool straddle = points % kBlock == kBlock - 1;
    if (i % 5 == 0 && !straddle) {
      d += "Z M" + x + " " + y;
      expected += " Z M " + x + " " + y;
      points += 1;
    } else if (i % 2 || straddle) {
      d += "C" + x + " " + y + " " + x2 + " " + y + " " + x + " " + x2;
      expected += " C " + x + " " + y + " " + x2 + " " + y + " " + x + " " + x2;
      points += 3;
    } else {
      d += "L" + x2 + " " + x;
      expected += " L " + x2 + " " + x;
      points += 1;
    }
  }
  auto out = parse(kHead + "<path d=\"" + d + "\"/></svg>").to_svg(default_write_options());
  EXPECT_EQ(between(out, " d=\"", '"'), expected);
}

TEST(WrittenForm, LongPathDataKeepsEveryCoordinateExactly) {
  // Coordinates at the edges of every form a path may keep them in (whole numbers of 8 and 16 bits,
  // floats, doubles): each beside a zero in lines and moves, which take the narrowest form that holds
  // both, and mixed in curves, across the blocks of 60,000 segments.
  struct Coordinate {
    const char* read;
    const char* written;
  } coordinates[] = {
      {"0", "0"},           {"5", "5"},           {"-7", "-7"},         {"127", "127"},       {"-128", "-128"},
      {"128", "128"},       {"-129", "-129"},     {"32767", "32767"},   {"-32768", "-32768"},
      {"32768", "32768"},   {"-32769", "-32769"}, {"65537", "65537"},   {"16777217", "16777217"},
      {"0.5", "0.5"},       {"-0.125", "-0.125"}, {"1234.56789", "1234.56789"},
      {"1e30", "1000000000000000019884624838656"},
      {"3.4028234663852886e38", "340282346638528859811704183484516925440"},
      {"1e39", "999999999999999939709166371603178586112"},
      {"340282366920938463463374607431768211456", "340282366920938463463374607431768211456"},  // 2^128
      {"1e-7", "0.0000001"},  {"0.1", "0.1"},     {"-0", "0"},          {"1e-40", "0"},
  };
  constexpr size_t kCount = std::size(coordinates);
  std::string d, expected;
  size_t next = 0;
  auto point = [&](int points) {
    for (int i = 0; i < 2 * points; ++i) {
      const Coordinate& c = points == 1 && (next + i) % 2 ? coordinates[0] : coordinates[next * 7 % kCount];
      d += std::string(" ") + c.read;
      expected += std::string(" ") + c.written;
    }
    ++next;
  };
  for (int i = 0; i < 60000; ++i) {
    const char* kind = i % 7 == 0 ? "M" : i % 7 < 4 ? "L" : i % 7 < 6 ? "C" : "Z";
    d += kind;
    expected += std::string(expected.empty() ? "" : " ") + kind;
    point(*kind == 'C' ? 3 : *kind == 'Z' ? 0 : 1);
  }
  auto out = between(parse(kHead + "<path d=\"" + d + "\"/></svg>").to_svg(default_write_options()), " d=\"", '"');
  auto [got, want] = std::mismatch(out.begin(), out.end(), expected.begin(), expected.end());
  EXPECT_TRUE(got == out.end() && want == expected.end())
      << "from byte " << got - out.begin() << ": " << std::string(got, std::min(got + 60, out.end())) << " for "
      << std::string(want, std::min(want + 60, expected.end()));
}

TEST(WrittenForm, StyleDeclarationsWithoutAnAttributeNameStayOutOfTheOutput) {
  struct Case {
    const char* style;
    const char* absent;   // must not appear in the output (the style attribute keeps its text escaped)
    const char* present;  // must appear where attributes are quoted with double quotes, or empty
  } cases[] = {
      {"x/&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;a y:1", "<script", ""},
      {"stop- pacity:1", "stop- pacity=", ""},
      {"1x:1;stop-opacity:0.5", " 1x=", R"~(stop-opacity="0.5")~"},
      {"-x:1", " -x=", ""},
      {"a&quot;b:1;a'b:1", "b=", ""},
      {"a=b:1", "a=b=", ""},
      {"\xc3\xa9t\xc3\xa9:1", "(nothing)", "\xc3\xa9t\xc3\xa9=\"1\""},
      {"x\xc3\x97y:1", "x\xc3\x97y=", ""},  // U+00D7 is no name character
  };
  for (auto& c : cases) {
    auto doc = parse(kHead + R"~(<linearGradient id="g"><stop offset="0" style=")~" + c.style +
                     R"~("/></linearGradient><rect width="5" height="5" fill="url(#g)"/></svg>)~");
    auto preserve = default_write_options();
    auto paths = preserve;
    paths.text_mode = SvgTextMode::Paths;
    auto fitted = preserve;
    fitted.expand_viewport_padding = 1;
    auto single = preserve;
    single.use_single_quote = true;
    for (auto& o : {preserve, paths, fitted, single}) {
      std::string out = doc.to_svg(o);
      EXPECT_EQ(out.find(c.absent), std::string::npos) << c.style << "\n" << out;
      if (*c.present && !o.use_single_quote) EXPECT_NE(out.find(c.present), std::string::npos) << c.style << "\n" << out;
      EXPECT_TRUE(well_formed(out)) << c.style << "\n" << out;
      EXPECT_NO_THROW(parse(out)) << c.style << "\n" << out;
    }
  }
}

TEST(WrittenForm, IdsPrecisionQuotesAndIndentation) {
  auto doc = parse(kHead + R"~(<defs><linearGradient id="g"><stop offset="0" stop-color="red"/></linearGradient></defs>
      <rect id="a" x="1.23456" y="2" width="3" height="4" fill="url(#g)" transform="rotate(30)"/></svg>)~");
  auto o = default_write_options();
  o.id_prefix = "p-";
  o.coordinates_precision = 2;
  o.transforms_precision = 3;
  auto out = doc.to_svg(o);
  EXPECT_NE(out.find(R"~(id="p-a")~"), std::string::npos) << out;
  EXPECT_NE(out.find(R"~(id="p-g")~"), std::string::npos);
  EXPECT_NE(out.find(R"~(fill="url(#p-g)")~"), std::string::npos);
  EXPECT_NE(out.find("M 1.23 2 L"), std::string::npos);
  EXPECT_NE(out.find("matrix(0.866 0.5 -0.5 0.866 0 0)"), std::string::npos);
  EXPECT_EQ(out.find('\n'), std::string::npos) << "no indentation: one line";
  o.use_single_quote = true;
  o.indent_kind = SvgIndentKind::Tabs;
  auto tabs = doc.to_svg(o);
  EXPECT_NE(tabs.find("\n\t<defs>\n\t\t<linearGradient id='p-g'>"), std::string::npos) << tabs;
  EXPECT_EQ(tabs.find('"'), std::string::npos);
  o.indent_kind = SvgIndentKind::Spaces;
  o.indent_spaces = 0;
  EXPECT_NE(doc.to_svg(o).find("\n<defs>"), std::string::npos);
  for (auto& text : {out, tabs}) EXPECT_TRUE(well_formed(text));
}

TEST(FontFamilies, ResolvedToOneFamily) {
  struct Case {
    const char* name;
    std::vector<std::string> fonts;
    std::string default_family;
    std::string family;
    std::string expected;
  };
  const std::vector<std::string> dejavu = {kDejaVuSans, kDejaVuSerif, kDejaVuMono};
  std::vector<Case> cases = {
      {"a named family without faces gives way to serif", dejavu, "DejaVu Sans", "Foo, serif", "DejaVu Serif"},
      {"no faces at all keeps the first name", {}, "DejaVu Sans", "Foo, serif", "Foo"},
      {"system-ui in any case is sans-serif", dejavu, "DejaVu Serif", "SyStEm-Ui", "DejaVu Sans"},
      {"a system-ui default ends every list with sans-serif", dejavu, "SYSTEM-ui", "Foo", "DejaVu Sans"},
      {"UI-MONOSPACE is monospace", dejavu, "DejaVu Sans", "UI-MONOSPACE", "DejaVu Sans Mono"},
      {"a generic without faces gives the generic's family", {}, "DejaVu Sans", "monospace, Foo", "DejaVu Sans Mono"},
      {"quotes and white space go", dejavu, "DejaVu Sans", R"~( 'DejaVu Serif' , x)~", "DejaVu Serif"},
      {"the default family ends the list", dejavu, "DejaVu Serif", "Foo, Bar", "DejaVu Serif"},
      {"a default with spaces around it matches no face", dejavu, " DejaVu Serif ", "Foo", "Foo"},
  };
  for (auto& c : cases) {
    auto doc = font_engine(c.fonts, c.default_family)
                   .parse_string(kHead + "<text id=\"t\" y=\"20\" font-family=\"" + c.family + "\">Ab</text></svg>");
    auto out = doc.to_svg(default_write_options());
    EXPECT_EQ(between(out, "font-family=\"", '"'), c.expected) << c.name << "\n" << out;
  }
}

TEST(FontFamilies, OnlyTheAttributeChanges) {
  // Neither a text that spells the attribute nor an id ending in it is touched.
  auto doc = font_engine({}).parse_string(
      kHead + R"~(<rect id="font-family=" x="1" y="1" width="5" height="5"/><text id="t" y="20" font-family="Foo, serif">font-family="Bar" &amp; font-family='Baz'</text></svg>)~");
  for (bool single : {false, true}) {
    auto o = default_write_options();
    o.use_single_quote = single;
    auto out = doc.to_svg(o);
    EXPECT_NE(out.find(single ? "id='font-family='" : R"~(id="font-family=")~"), std::string::npos) << out;
    EXPECT_NE(out.find(R"~(>font-family="Bar" &amp; font-family='Baz'</tspan>)~"), std::string::npos) << out;
    EXPECT_NE(out.find(single ? "font-family='Foo'" : R"~(font-family="Foo")~"), std::string::npos) << out;
    EXPECT_TRUE(well_formed(out));
    auto again = parse(out);
    EXPECT_EQ(again.bounds("font-family=", SvgBoundsKind::Geometry), (SvgRect{1, 1, 5, 5}));
  }
}

TEST(FontFamilies, QuoteInTheChosenName) {
  auto doc = font_engine({}).parse_string(kHead + R"~(<text y="20" font-family="Bob's &quot;Best&quot; Font">A</text></svg>)~");
  auto o = default_write_options();
  o.use_single_quote = true;
  auto out = doc.to_svg(o);
  EXPECT_NE(out.find(R"~(font-family='Bob&apos;s "Best" Font')~"), std::string::npos) << out;
  o.use_single_quote = false;
  out = doc.to_svg(o);
  EXPECT_NE(out.find(R"~(font-family="Bob's &quot;Best&quot; Font")~"), std::string::npos) << out;
}

TEST(TextModes, PathsLeaveNoTextAndKeepTheBoxes) {
  auto doc = font_engine().parse_string(kHead + R"~(<text id="t" x="5" y="30" font-family="serif" font-size="14" rotate="5" textLength="70">Hi <tspan dy="-4" fill="red">there</tspan></text>
      <text id="r" x="95" y="45" text-anchor="end" direction="rtl" letter-spacing="1" dominant-baseline="central">abc</text>
      <path id="curve" d="M 10 45 Q 50 0 90 45" fill="none"/>
      <text id="p" font-size="8" text-decoration="underline">on <textPath href="#curve" startOffset="10%" text-anchor="middle">the curve</textPath> after</text></svg>)~");
  auto o = default_write_options();
  o.text_mode = SvgTextMode::Paths;
  auto paths = doc.to_svg(o);
  EXPECT_EQ(paths.find("<text"), std::string::npos) << paths;
  EXPECT_EQ(paths.find("font-family"), std::string::npos);
  EXPECT_TRUE(well_formed(paths));
  auto preserved = doc.to_svg(default_write_options());
  EXPECT_NE(preserved.find("<text"), std::string::npos);
  EXPECT_TRUE(well_formed(preserved));
  // Text in a pattern goes to paths too.
  auto patterned = font_engine().parse_string(kHead + R"~(<defs><pattern id="pt" width="20" height="20" patternUnits="userSpaceOnUse">
      <text x="2" y="12" font-size="10" font-family="serif">Ab</text></pattern></defs><rect id="a" width="100" height="50" fill="url(#pt)"/></svg>)~");
  auto patterned_paths = patterned.to_svg(o);
  EXPECT_EQ(patterned_paths.find("<text"), std::string::npos) << patterned_paths;
  EXPECT_NE(patterned_paths.find("<pattern id=\"pt\""), std::string::npos);
  EXPECT_TRUE(patterned.has_text());
  EXPECT_FALSE(font_engine().parse_string(patterned_paths).has_text());
  EXPECT_NE(patterned.to_svg(default_write_options()).find(R"(<text x="2" y="12" font-size="10" font-family="DejaVu Serif">Ab</text>)"),
            std::string::npos);
  // A pattern whose text paints with the pattern itself is copied once.
  auto looped = font_engine().parse_string(kHead + R"~(<pattern id="self" width="20" height="20" patternUnits="userSpaceOnUse">
      <text y="12" fill="url(#self)">A</text></pattern><rect width="50" height="50" fill="url(#self)"/></svg>)~");
  EXPECT_TRUE(well_formed(looped.to_svg(o)));
  auto as_paths = font_engine().parse_string(paths);
  auto as_text = font_engine().parse_string(preserved);
  EXPECT_FALSE(as_paths.has_text());
  EXPECT_TRUE(as_text.has_text());
  for (const char* id : {"t", "r", "p"}) {
    auto original = *doc.bounds(id, SvgBoundsKind::Geometry);
    for (auto* again : {&as_paths, &as_text}) {
      auto b = again->bounds(id, SvgBoundsKind::Geometry);
      ASSERT_TRUE(b) << id;
      EXPECT_NEAR(b->x, original.x, 1e-3) << id;
      EXPECT_NEAR(b->y, original.y, 1e-3) << id;
      EXPECT_NEAR(b->width, original.width, 1e-3) << id;
      EXPECT_NEAR(b->height, original.height, 1e-3) << id;
    }
  }
}

// ---- round trips -----------------------------------------------------------------------------

const std::string kGradient = R"~(<defs><linearGradient id="g" x1="0" x2="1"><stop offset="0" stop-color="#f00"/><stop offset="1" stop-color="#00f"/></linearGradient>
    <radialGradient id="rg" href="#g" gradientUnits="userSpaceOnUse" cx="50" cy="25" r="30"/>
    <pattern id="pat" width="10" height="10" patternUnits="userSpaceOnUse"><rect width="5" height="5" fill="green"/></pattern>
    <clipPath id="c"><circle cx="30" cy="25" r="18"/></clipPath>
    <mask id="m"><rect x="0" y="0" width="60" height="50" fill="white"/><rect x="20" y="10" width="10" height="10" fill="black"/></mask>
    <marker id="mk" markerWidth="4" markerHeight="4" refX="2" refY="2"><circle cx="2" cy="2" r="2" fill="purple"/></marker>
    <filter id="blur"><feGaussianBlur stdDeviation="1"/></filter>
    <circle id="dot" cx="2" cy="2" r="1.5" fill="navy"/>
    <pattern id="dots" width="6" height="6" patternUnits="userSpaceOnUse"><use href="#dot" x="1" y="1"/></pattern></defs>)~";

struct RoundTrip {
  const char* name;
  std::string body;
};

std::vector<RoundTrip> round_trips() {
  return {
      {"shapes and transforms", R"~(<g transform="translate(10 5) scale(0.8)"><rect id="a" x="5" y="5" width="30" height="20" rx="4" fill="teal" stroke="black" stroke-width="3" stroke-linejoin="round"/>
          <ellipse id="b" cx="80" cy="25" rx="15" ry="10" transform="rotate(20 80 25)" fill-opacity="0.5"/></g>
          <path id="c" d="M 10 45 Q 50 30 90 45" fill="none" stroke="navy" stroke-dasharray="4 2" stroke-linecap="round"/>
          <path id="e" d="M 60 5 h 30 v 30 h -30 z M 65 10 h 20 v 20 h -20 z" fill-rule="evenodd" fill="orange"/>)~"},
      {"gradients and patterns", kGradient + R"~(<rect id="a" x="5" y="5" width="40" height="40" fill="url(#g)"/>
          <rect id="b" x="50" y="5" width="45" height="40" fill="url(#rg)" stroke="url(#pat)" stroke-width="4"/>)~"},
      {"clip, mask, opacity, markers and filters", kGradient + R"~(<g id="a" clip-path="url(#c)" opacity="0.7"><rect x="0" y="0" width="60" height="50" fill="red"/></g>
          <g id="b" mask="url(#m)"><rect x="0" y="0" width="60" height="50" fill="blue"/></g>
          <polyline id="p" points="65,10 80,40 95,10" fill="none" stroke="black" marker-mid="url(#mk)" marker-end="url(#mk)"/>
          <rect id="f" x="70" y="30" width="20" height="10" filter="url(#blur)" fill="green"/>)~"},
      {"a pattern of use copies and a filter function", kGradient + R"~(<rect id="a" x="5" y="5" width="40" height="40" fill="url(#dots)"/>
          <g id="b" style="filter: opacity(50%)"><rect x="50" y="5" width="40" height="40" fill="red"/></g>)~"},
      {"an embedded picture", R"~(<image id="i" x="10" y="5" width="40" height="40" href="data:image/svg+xml;utf8,%3Csvg xmlns='http://www.w3.org/2000/svg' width='10' height='10'%3E%3Crect width='10' height='5' fill='red'/%3E%3C/svg%3E"/>
          <use href="#i" x="45"/>)~"},
  };
}

#ifdef PICTOR_HAVE_RSVG
// Pixels as rsvg-convert renders the file, premultiplied ARGB.
std::vector<uint32_t> render(const TempDir& dir, const std::string& name, const std::string& svg) {
  auto in = dir.write(name + ".svg", svg);
  auto out = (dir.path / (name + ".png")).string();
  EXPECT_EQ(std::system(("rsvg-convert -w 200 -h 100 -o '" + out + "' '" + in + "'").c_str()), 0) << name;
  cairo_surface_t* png = cairo_image_surface_create_from_png(out.c_str());
  std::vector<uint32_t> pixels;
  if (cairo_surface_status(png) == CAIRO_STATUS_SUCCESS) {
    int w = cairo_image_surface_get_width(png), h = cairo_image_surface_get_height(png);
    int stride = cairo_image_surface_get_stride(png);
    auto* data = cairo_image_surface_get_data(png);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pixels.push_back(reinterpret_cast<const uint32_t*>(data + y * stride)[x]);
  }
  cairo_surface_destroy(png);
  return pixels;
}

// The share of pixels whose channels differ by more than a few levels.
double differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size() || a.empty()) return 1;
  size_t off = 0;
  for (size_t i = 0; i < a.size(); ++i)
    for (int shift = 0; shift < 32; shift += 8) {
      int d = int((a[i] >> shift) & 0xFF) - int((b[i] >> shift) & 0xFF);
      if (std::abs(d) > 8) {
        ++off;
        break;
      }
    }
  return double(off) / double(a.size());
}
#endif

TEST(RoundTrips, SameBoxesSamePixelsWellFormed) {
  TempDir dir;
  for (auto& c : round_trips()) {
    std::string original = kHead + c.body + "</svg>";
    auto doc = parse(original);
    for (unsigned variant = 0; variant < 2; ++variant) {
      auto o = default_write_options();
      if (variant == 1) {
        o.id_prefix = "x";
        o.use_single_quote = true;
        o.indent_kind = SvgIndentKind::Spaces;
        o.indent_spaces = 2;
        o.attributes_indent_kind = SvgIndentKind::Tabs;
      }
      auto out = doc.to_svg(o);
      EXPECT_TRUE(well_formed(out)) << c.name << "\n" << out;
      auto again = parse(out);
      for (const char* id : {"a", "b", "c", "e", "f", "i", "p"}) {
        for (auto kind : {SvgBoundsKind::Geometry, SvgBoundsKind::Stroke, SvgBoundsKind::Layer}) {
          auto before = doc.bounds(id, kind);
          auto after = again.bounds(o.id_prefix.value_or("") + id, kind);
          ASSERT_EQ(before.has_value(), after.has_value()) << c.name << " " << id << " " << int(kind) << "\n" << out;
          if (!before) continue;
          EXPECT_NEAR(after->x, before->x, 1e-4) << c.name << " " << id;
          EXPECT_NEAR(after->y, before->y, 1e-4) << c.name << " " << id;
          EXPECT_NEAR(after->width, before->width, 1e-4) << c.name << " " << id;
          EXPECT_NEAR(after->height, before->height, 1e-4) << c.name << " " << id;
        }
      }
#ifdef PICTOR_HAVE_RSVG
      auto before = render(dir, "original", original);
      EXPECT_GT(std::count_if(before.begin(), before.end(), [](uint32_t px) { return px != 0; }), 1000) << c.name;
      EXPECT_LT(differing(before, render(dir, "written", out)), 0.01) << c.name << "\n" << out;
#endif
    }
  }
}

}  // namespace
}  // namespace pictor_test

namespace pictor_test {
namespace {

TEST(RoundTrips, LongGradientChainsAreCopiedWhole) {
  std::string svg = kHead + "<defs><linearGradient id=\"g0\"><stop offset=\"0\" stop-color=\"red\"/></linearGradient>";
  const int n = 20000;
  for (int i = 1; i <= n; ++i)
    svg += "<linearGradient id=\"g" + std::to_string(i) + "\" href=\"#g" + std::to_string(i - 1) + "\"/>";
  svg += "</defs><rect id=\"a\" width=\"10\" height=\"10\" fill=\"url(#g" + std::to_string(n) + ")\"/></svg>";
  auto out = parse(svg).to_svg(default_write_options());
  EXPECT_NE(out.find(R"(<linearGradient id="g0">)"), std::string::npos);
  EXPECT_NE(out.find(R"(<linearGradient id="g19999" href="#g19998"/>)"), std::string::npos);
  EXPECT_TRUE(well_formed(out));
}

}  // namespace
}  // namespace pictor_test
