// Glyph order and advances of laid-out mixed-direction text, checked against hb-shape run on the
// same font files and runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>

#include "pictor/src/text.hpp"

namespace pictor {
namespace {

// Checks that TextLayouter places the same glyphs with the same advances, in the same order, as
// the hb-shape tool prints for the same fonts. The fixture loads three font files and lays out one
// run; hb_shape runs the command and parses its output, and join strings the expected pieces
// together in visual order. The order of kFiles matters twice: it picks the file for hb-shape and
// equals the face index in the database. The tests need both the font files and hb-shape
// installed.
const std::string kNoto = "/usr/share/fonts/truetype/noto/";
const std::vector<std::string> kFiles = {kNoto + "NotoSans-Regular.ttf", kNoto + "NotoSansHebrew-Regular.ttf",
                                         kNoto + "NotoSansArabic-Regular.ttf"};

std::vector<uint8_t> bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Shaped {
  uint32_t glyph;
  double advance;
  // Exact comparison of doubles works because hb-shape prints whole font units. An advance scaled
  // by the run's size of 16 would not match.
  bool operator==(const Shaped& o) const { return glyph == o.glyph && advance == o.advance; }
};

std::ostream& operator<<(std::ostream& os, const Shaped& s) { return os << s.glyph << "+" << s.advance; }

// hb-shape's glyph ids and advances (font units) for one run of one font.
std::vector<Shaped> hb_shape(const std::string& font, const std::string& text, const char* direction) {
  // Font and text stand between single quotes for the shell, so neither may contain one. The
  // direction is passed outright because a lone space has none that hb-shape could detect.
  std::string cmd = "hb-shape --no-glyph-names --no-clusters --direction=" + std::string(direction) + " '" + font + "' '" + text + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  EXPECT_TRUE(pipe);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  std::vector<Shaped> glyphs;
  // From "72@10,-5+564" this takes glyph 72 and advance 564. The offset after "@" is skipped, so
  // glyph offsets are not compared.
  std::regex item(R"((\d+)(?:@-?\d+,-?\d+)?\+(-?\d+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), item); it != std::sregex_iterator(); ++it)
    glyphs.push_back({uint32_t(std::stoul((*it)[1])), std::stod((*it)[2])});
  // A command that fails prints no glyphs; this reports it here instead of as a puzzling mismatch
  // later.
  EXPECT_FALSE(glyphs.empty()) << cmd << ": " << out;
  return glyphs;
}

class MixedDirection : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& f : kFiles) ASSERT_EQ(fonts.load(bytes_of(f)), 1u) << f;
    for (auto g : {GenericFamily::Serif, GenericFamily::SansSerif, GenericFamily::Cursive, GenericFamily::Fantasy,
                   GenericFamily::Monospace})
      fonts.set_generic(g, "Noto Sans");
  }

  // Lays out one run set in Noto Sans; Hebrew and Arabic take the fallback faces.
  std::vector<Shaped> laid_out(const std::string& characters, bool rtl, std::vector<size_t>* faces = nullptr) {
    TextData text;
    TextRun run;
    run.characters = characters;
    run.families = {"Noto Sans"};
    run.font_size = 16;
    text.runs.push_back(run);
    text.rtl = rtl;
    TextLayouter layouter(fonts, "Noto Sans");
    std::vector<PlacedGlyph> placed;
    layouter.layout(text, &placed);
    EXPECT_FALSE(text.shapes.empty());
    std::vector<Shaped> out;
    // The order of placed is kept as it comes, since the order is itself under test.
    for (auto& g : placed) {
      out.push_back({g.glyph, g.advance});
      if (faces) faces->push_back(g.face);
    }
    return out;
  }

  static std::vector<Shaped> join(std::vector<std::vector<Shaped>> parts) {
    std::vector<Shaped> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  FontDatabase fonts;
};

TEST_F(MixedDirection, HebrewInsideLatinKeepsVisualOrder) {
  std::vector<size_t> faces;
  auto glyphs = laid_out("Hello עברית world", false, &faces);
  EXPECT_EQ(glyphs, join({hb_shape(kFiles[0], "Hello ", "ltr"), hb_shape(kFiles[1], "עברית", "rtl"),
                          hb_shape(kFiles[0], " world", "ltr")}));
  // "Hello " gives 6 glyphs, the Hebrew word 5 and " world" 6, so index 6 is the first glyph from
  // the Hebrew word.
  ASSERT_EQ(faces.size(), 17u);
  EXPECT_EQ(faces[6], 1u) << "Hebrew letters fall back to the Hebrew face";
  EXPECT_EQ(faces[0], 0u);
}

TEST_F(MixedDirection, ArabicJoinsAndRunsRightToLeft) {
  auto glyphs = laid_out("abc سلام", false);
  // The Arabic word is shaped whole: letters shaped one by one would take their isolated forms and
  // not match.
  EXPECT_EQ(glyphs, join({hb_shape(kFiles[0], "abc ", "ltr"), hb_shape(kFiles[2], "سلام", "rtl")}));
}

TEST_F(MixedDirection, RightToLeftBaseDirectionPutsLatinFirst) {
  // Logical: Hebrew, space, Latin; with a right-to-left paragraph the Latin word is drawn leftmost.
  auto glyphs = laid_out("שלום abc", true);
  // The space takes the paragraph's direction, so it forms a right-to-left piece between the
  // words, in the Noto Sans face.
  EXPECT_EQ(glyphs, join({hb_shape(kFiles[0], "abc", "ltr"), hb_shape(kFiles[0], " ", "rtl"), hb_shape(kFiles[1], "שלום", "rtl")}));
}

TEST(FamilyList, SplitsTrimsAndUnquotes) {
  // Both quote styles are stripped, and the empty entries left by ",," and the trailing comma are
  // dropped.
  EXPECT_EQ(split_family_list(R"( "Noto Sans" , 'DejaVu Serif',serif,, )"),
            (std::vector<std::string>{"Noto Sans", "DejaVu Serif", "serif"}));
  EXPECT_TRUE(split_family_list(" , ").empty());
}

}  // namespace
}  // namespace pictor
