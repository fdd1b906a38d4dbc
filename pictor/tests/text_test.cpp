// Boxes of laid-out text: size, anchors, positions lists, spacing, baseline shift, text on a path,
// decorations and the fallback face.
#include <cmath>
#include <thread>

#include "support.hpp"

namespace pictor_test {
namespace {

const std::string kNotoHebrew = "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf";

client::SvgEngine text_engine(std::vector<std::string> files = {kDejaVuSans, kDejaVuSerif, kNotoSans, kNotoHebrew}) {
  auto o = default_options();
  for (auto& f : files) o.fonts.push_back(read_file(f));
  return client::SvgEngine::create(o);
}

SvgRect box_of(const std::string& body, const std::string& id = "t", SvgBoundsKind kind = SvgBoundsKind::Geometry,
               const client::SvgEngine& engine = text_engine()) {
  auto doc = engine.parse_string(R"(<svg xmlns="http://www.w3.org/2000/svg" width="400" height="200">)" + body + "</svg>");
  auto b = doc.bounds(id, kind);
  EXPECT_TRUE(b) << body;
  return b.value_or(SvgRect{});
}

TEST(TextBoxes, GlyphInkAroundTheBaseline) {
  auto b = box_of(R"(<text id="t" x="10" y="100" font-size="20">Hg</text>)");
  EXPECT_NEAR(b.x, 10, 2);
  EXPECT_LT(b.y, 100 - 12);           // the cap height rises well above the baseline
  EXPECT_GT(b.y + b.height, 102);     // the descender of g goes below it
  EXPECT_GT(b.width, 20);
  // Twice the size from the origin: twice the box.
  auto small = box_of(R"(<text id="t" font-size="20">Hg</text>)"), big = box_of(R"(<text id="t" font-size="40">Hg</text>)");
  EXPECT_NEAR(big.width, 2 * small.width, 1e-3);
  EXPECT_NEAR(big.y, 2 * small.y, 1e-3);
}

TEST(TextBoxes, AnchorsMoveTheChunk) {
  auto start = box_of(R"(<text id="t" x="200" y="100">Middle</text>)");
  auto middle = box_of(R"(<text id="t" x="200" y="100" text-anchor="middle">Middle</text>)");
  auto end = box_of(R"(<text id="t" x="200" y="100" style="text-anchor:end">Middle</text>)");
  EXPECT_NEAR(middle.width, start.width, 1e-3);
  EXPECT_NEAR(start.x - middle.x, middle.x - end.x, 1e-3);
  EXPECT_LT(end.x + end.width, 200.5);
  EXPECT_GT(end.x + end.width, 198);
}

TEST(TextBoxes, PositionListsAndRotation) {
  auto plain = box_of(R"(<text id="t" x="10" y="50">ab</text>)");
  auto shifted = box_of(R"(<text id="t" x="10" y="50" dx="5" dy="-7">ab</text>)");
  EXPECT_NEAR(shifted.x, plain.x + 5, 1e-3);
  EXPECT_NEAR(shifted.y, plain.y - 7, 1e-3);
  // A second absolute x starts a new chunk far to the right.
  auto spread = box_of(R"(<text id="t" x="10 300" y="50">ab</text>)");
  EXPECT_GT(spread.width, 285);
  // dy on the second character alone: the box grows downwards by it.
  auto same = box_of(R"(<text id="t" x="10" y="50">aa</text>)");
  auto stepped = box_of(R"(<text id="t" x="10" y="50" dy="0 30">aa</text>)");
  EXPECT_NEAR(stepped.height, same.height + 30, 1e-3);
  // A quarter turn of every glyph: a wide word's box turns tall.
  auto turned = box_of(R"(<text id="t" x="10" y="50" rotate="90">l</text>)");
  auto upright = box_of(R"(<text id="t" x="10" y="50">l</text>)");
  EXPECT_NEAR(turned.width, upright.height, 1e-3);
  EXPECT_NEAR(turned.height, upright.width, 1e-3);
}

TEST(TextBoxes, SpacingWidensByItsCount) {
  auto plain = box_of(R"(<text id="t" y="50">abcd</text>)");
  auto spaced = box_of(R"(<text id="t" y="50" letter-spacing="10">abcd</text>)");
  EXPECT_NEAR(spaced.width - plain.width, 30, 1e-3);
  auto words = box_of(R"(<text id="t" y="50">a b</text>)");
  auto wide = box_of(R"(<text id="t" y="50" word-spacing="25">a b</text>)");
  EXPECT_NEAR(wide.width - words.width, 25, 1e-3);
  // Collapsed white space: runs of spaces and line breaks count as one space.
  auto collapsed = box_of("<text id=\"t\" y=\"50\">a  \n  b</text>");
  EXPECT_NEAR(collapsed.width, words.width, 1e-3);
  // Preserved: the line break and every space count, each one a space's advance more.
  auto two = box_of("<text id=\"t\" y=\"50\" xml:space=\"preserve\">a  b</text>");
  auto four = box_of("<text id=\"t\" y=\"50\" xml:space=\"preserve\">a  \n b</text>");
  double space = two.width - words.width;
  EXPECT_GT(space, 3);
  EXPECT_NEAR(four.width - words.width, 3 * space, 1e-3);
}

TEST(TextBoxes, TrefTakesTheReferencedCharacters) {
  auto direct = box_of(R"(<text id="t" x="10" y="50" font-size="20">Word</text>)");
  auto referenced = box_of(R"(<defs><text id="src">Wo<tspan>rd</tspan></text></defs>
      <text id="t" x="10" y="50"><tref href="#src" font-size="20">ignored</tref></text>)");
  EXPECT_NEAR(referenced.x, direct.x, 1e-3);
  EXPECT_NEAR(referenced.width, direct.width, 1e-3);
}

TEST(TextBoxes, TextLengthSpreadsOrStretches) {
  auto plain = box_of(R"(<text id="t" x="10" y="50" font-size="20">lll</text>)");
  auto spread = box_of(R"(<text id="t" x="10" y="50" font-size="20" textLength="100">lll</text>)");
  auto stretched = box_of(R"(<text id="t" x="10" y="50" font-size="20" textLength="100" lengthAdjust="spacingAndGlyphs">lll</text>)");
  // Spacing: the glyphs keep their size and the gaps take the rest.
  EXPECT_NEAR(spread.height, plain.height, 1e-3);
  EXPECT_GT(spread.width, 90);
  EXPECT_LT(spread.width, 100);
  // Glyphs stretched: every part of the line scales by the same factor.
  EXPECT_NEAR(stretched.x - 10, (plain.x - 10) * (stretched.width / plain.width), 0.05);
  EXPECT_GT(stretched.width, 3 * plain.width);
  EXPECT_NEAR(stretched.height, plain.height, 1e-3);
  auto anchored = box_of(R"(<text id="t" x="200" y="50" font-size="20" textLength="100" text-anchor="end">lll</text>)");
  EXPECT_NEAR(anchored.x, spread.x + 90, 1e-3) << "the anchor moves the fitted length";
}

TEST(TextBoxes, BaselineShiftAndDecorations) {
  auto plain = box_of(R"(<text id="t" x="10" y="100" font-size="20">x</text>)");
  auto raised = box_of(R"(<text id="t" x="10" y="100" font-size="20" baseline-shift="super">x</text>)");
  EXPECT_NEAR(raised.y, plain.y - 8, 1e-3);
  auto lowered = box_of(R"(<text id="t" x="10" y="100" font-size="20"><tspan id="s" baseline-shift="-5">x</tspan></text>)", "t");
  EXPECT_NEAR(lowered.y, plain.y + 5, 1e-3);
  auto underlined = box_of(R"(<text id="t" x="10" y="100" font-size="20" text-decoration="underline">x</text>)");
  EXPECT_GT(underlined.y + underlined.height, 101);  // the line sits below the baseline
  auto over = box_of(R"(<text id="t" x="10" y="100" font-size="20" text-decoration="overline">x</text>)");
  EXPECT_LT(over.y, plain.y - 3);  // the line sits at the ascender, above the x-height
}

TEST(TextBoxes, DominantBaselines) {
  auto at = [](const char* baseline, const char* characters) {
    return box_of(std::string(R"(<text id="t" x="10" y="100" font-size="40" dominant-baseline=")") + baseline + "\">" + characters +
                  "</text>");
  };
  auto middle = at("middle", "x");
  EXPECT_NEAR(middle.y + middle.height / 2, 100, 0.5) << "the x-height is centred on y";
  auto top = at("text-top", "H");
  EXPECT_GE(top.y, 100);
  EXPECT_LT(top.y, 110);
  auto bottom = at("text-bottom", "g");
  EXPECT_LE(bottom.y + bottom.height, 100.01);
  EXPECT_GT(bottom.y + bottom.height, 95);
  auto alphabetic = at("alphabetic", "H"), hanging = at("hanging", "H");
  EXPECT_NEAR(alphabetic.y + alphabetic.height, 100, 0.01);
  EXPECT_GT(hanging.y, alphabetic.y + 20);
}

TEST(TextBoxes, TextFollowsItsPath) {
  auto b = box_of(R"(<path id="p" d="M 50 150 L 50 10" fill="none"/>
      <text id="t" font-size="20"><textPath href="#p">abcdef</textPath></text>)");
  // A path going up: the glyphs stand along it, so the box is tall and narrow.
  EXPECT_GT(b.height, 50);
  EXPECT_LT(b.width, 30);
  EXPECT_NEAR(b.x + b.width / 2, 45, 10);
  auto none = text_engine().parse_string(R"(<svg xmlns="http://www.w3.org/2000/svg"><text id="t"><textPath href="#missing">a</textPath></text></svg>)");
  EXPECT_FALSE(none.bounds("t", SvgBoundsKind::Geometry)) << "a textPath without its path holds no characters";
  EXPECT_FALSE(none.has_text());
}

TEST(TextBoxes, MissingCharactersTakeAFallbackFace) {
  // Noto Sans has no Hebrew letters; the Hebrew face of the database sets them.
  auto engine = text_engine({kNotoSans, kNotoHebrew});
  auto fallback = box_of(R"(<text id="t" x="10" y="50" font-family="Noto Sans">שלום</text>)", "t", SvgBoundsKind::Geometry, engine);
  auto named = box_of(R"(<text id="t" x="10" y="50" font-family="Noto Sans Hebrew">שלום</text>)", "t", SvgBoundsKind::Geometry, engine);
  EXPECT_NEAR(fallback.x, named.x, 1e-3);
  EXPECT_NEAR(fallback.width, named.width, 1e-3);
  EXPECT_NEAR(fallback.height, named.height, 1e-3);
}

TEST(TextBoxes, StrokeBoxHoldsTheStroke) {
  auto geometry = box_of(R"(<text id="t" x="10" y="50" stroke="black" stroke-width="4">I</text>)");
  auto stroke = box_of(R"(<text id="t" x="10" y="50" stroke="black" stroke-width="4">I</text>)", "t", SvgBoundsKind::Stroke);
  EXPECT_NEAR(stroke.x, geometry.x - 2, 1e-3);
  EXPECT_NEAR(stroke.width, geometry.width + 4, 1e-3);
}

TEST(TextBoxes, ConcurrentParsesOfOneEngineAgree) {
  // Each parse lays out with its own font objects over the shared database.
  auto engine = text_engine();
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><text id="t" y="40" font-family="serif">Hello שלום</text></svg>)";
  auto expected = engine.parse_string(svg).bounds("t", SvgBoundsKind::Geometry);
  ASSERT_TRUE(expected);
  std::vector<std::thread> threads;
  std::vector<int> agreed(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto doc = engine.parse_string(svg);
        auto out = doc.to_svg(default_write_options());
        agreed[t] += doc.bounds("t", SvgBoundsKind::Geometry) == expected && out.find("DejaVu Serif") != std::string::npos;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(agreed, std::vector<int>(4, 5));
}

}  // namespace
}  // namespace pictor_test
