// The font database and the engine's font choice, which the text stage calls for every run.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "pictor/src/fonts.hpp"

namespace pictor {
namespace {

// Loads six installed font files into a database and checks which face select_face picks for a
// family list, default family, weight and style. The fixture's SetUp runs before each of its
// tests, loads the files in a fixed order and maps the generic families; chosen() then turns the
// picked face into its PostScript name. The other tests need no font files: one maps names to
// generic families, the other asks an empty database for a face.
std::vector<uint8_t> bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class FontChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dir = "/usr/share/fonts/truetype/";
    // The order here fixes the face indexes that NamesComeFromTheNameTable reads: 1 is the bold
    // face, 2 the oblique, 5 Noto Sans. Each file must add exactly one face, or later indexes
    // shift.
    for (const char* file : {"dejavu/DejaVuSans.ttf", "dejavu/DejaVuSans-Bold.ttf", "dejavu/DejaVuSans-Oblique.ttf",
                             "dejavu/DejaVuSerif.ttf", "dejavu/DejaVuSansMono.ttf", "noto/NotoSans-Regular.ttf"})
      ASSERT_EQ(fonts.load(bytes_of(dir + file)), 1u) << file;
    fonts.set_generic(GenericFamily::SansSerif, "DejaVu Sans");
    fonts.set_generic(GenericFamily::Serif, "DejaVu Serif");
    fonts.set_generic(GenericFamily::Monospace, "DejaVu Sans Mono");
    // Noto Sans differs from the default family in the "cursive" case, so that case shows the
    // mapping was used and not the default.
    fonts.set_generic(GenericFamily::Cursive, "Noto Sans");
    fonts.set_generic(GenericFamily::Fantasy, "Noto Sans");
  }

  std::string chosen(const std::vector<std::string>& families, const std::string& default_family, uint16_t weight = 400,
                     FontStyle style = FontStyle::Normal) {
    auto face = select_face(fonts, families, default_family, weight, 5, style);
    return face ? fonts.faces()[*face].postscript_name : "(none)";
  }

  FontDatabase fonts;
};

TEST_F(FontChoice, NamesComeFromTheNameTable) {
  ASSERT_EQ(fonts.faces().size(), 6u);
  EXPECT_EQ(fonts.faces()[0].families.front(), "DejaVu Sans");
  EXPECT_EQ(fonts.faces()[1].weight, 700);
  EXPECT_EQ(fonts.faces()[2].style, FontStyle::Oblique);
  EXPECT_EQ(fonts.faces()[5].families.front(), "Noto Sans");
}

TEST_F(FontChoice, CandidatesInOrder) {
  struct Case {
    std::vector<std::string> families;
    std::string default_family;
    uint16_t weight;
    FontStyle style;
    std::string expected;
  };
  // Families are tried in turn, then the default: "Foo" has no face, so "serif" decides the first
  // row. Weight 600 has no face of its own and lands on the 700 one, and an italic request takes
  // the oblique face. "SYSTEM-UI" shows that the default goes through the generic mapping too.
  std::vector<Case> cases = {
      {{"Foo", "serif"}, "DejaVu Sans", 400, FontStyle::Normal, "DejaVuSerif"},
      {{"noto sans"}, "DejaVu Sans", 400, FontStyle::Normal, "NotoSans-Regular"},
      {{"DejaVu Sans"}, "Noto Sans", 700, FontStyle::Normal, "DejaVuSans-Bold"},
      {{"DejaVu Sans"}, "Noto Sans", 600, FontStyle::Normal, "DejaVuSans-Bold"},
      {{"DejaVu Sans"}, "Noto Sans", 400, FontStyle::Italic, "DejaVuSans-Oblique"},
      {{"UI-MONOSPACE"}, "DejaVu Sans", 400, FontStyle::Normal, "DejaVuSansMono"},
      {{"Missing"}, "SYSTEM-UI", 400, FontStyle::Normal, "DejaVuSans"},
      {{"cursive"}, "DejaVu Serif", 400, FontStyle::Normal, "NotoSans-Regular"},
      {{" DejaVu Serif "}, "Missing", 400, FontStyle::Normal, "(none)"},  // names are not trimmed
      {{}, "Missing", 400, FontStyle::Normal, "(none)"},
  };
  // The message must not index an empty family list, which the last row has.
  for (auto& c : cases)
    EXPECT_EQ(chosen(c.families, c.default_family, c.weight, c.style), c.expected)
        << (c.families.empty() ? "" : c.families[0]) << " / " << c.default_family;
}

TEST(GenericFamilies, MappingIsAsciiCaseInsensitiveAndExact) {
  struct Case {
    std::string name;
    FontFamily expected;
  };
  // A name that is not generic must come back unchanged as a string. U+017F, the long s, folds to
  // "s" under full Unicode case rules, so it must not match "serif" here.
  std::vector<Case> cases = {
      {"sans-serif", GenericFamily::SansSerif}, {"Ui-Sans-Serif", GenericFamily::SansSerif},
      {"SYSTEM-UI", GenericFamily::SansSerif},  {"serif", GenericFamily::Serif},
      {"UI-SERIF", GenericFamily::Serif},       {"monospace", GenericFamily::Monospace},
      {"ui-monospace", GenericFamily::Monospace}, {"Cursive", GenericFamily::Cursive},
      {"FANTASY", GenericFamily::Fantasy},      {"serif ", std::string("serif ")},
      {"sans serif", std::string("sans serif")}, {"\u017Ferif", std::string("\u017Ferif")},
      {"Arial", std::string("Arial")},
  };
  for (auto& c : cases) EXPECT_EQ(map_generic_family(c.name), c.expected) << c.name;
}

TEST(FontDatabaseAlone, EmptyDatabaseHasNoFace) {
  FontDatabase empty;
  EXPECT_EQ(select_face(empty, {"serif"}, "DejaVu Sans", 400, 5, FontStyle::Normal), std::nullopt);
  EXPECT_EQ(empty.load({}), 0u);
  // Bytes that are no font must give a count of 0, not an exception.
  EXPECT_EQ(empty.load(std::vector<uint8_t>(64, 7)), 0u);
}

}  // namespace
}  // namespace pictor
