// Images from data URLs: the formats whose size the reader takes from their headers, the URL forms,
// and the size an image takes when its element gives only part of it.
#include "support.hpp"

namespace pictor_test {
namespace {

std::string base64(const std::vector<uint8_t>& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | (i + 1 < in.size() ? uint32_t(in[i + 1]) << 8 : 0) | (i + 2 < in.size() ? in[i + 2] : 0);
    out += table[v >> 18 & 63];
    out += table[v >> 12 & 63];
    out += i + 1 < in.size() ? table[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? table[v & 63] : '=';
  }
  return out;
}

std::vector<uint8_t> png(uint32_t w, uint32_t h) {
  WireWriter b;
  for (int c : {0x89, int('P'), int('N'), int('G'), int('\r'), int('\n'), 0x1A, int('\n')}) b.u8(static_cast<uint8_t>(c));
  b.u32(13);
  for (char c : std::string("IHDR")) b.u8(static_cast<uint8_t>(c));
  b.u32(w);
  b.u32(h);
  for (int c : {8, 6, 0, 0, 0}) b.u8(static_cast<uint8_t>(c));
  return b.data();
}

std::vector<uint8_t> gif(uint16_t w, uint16_t h) {
  std::vector<uint8_t> b = {'G', 'I', 'F', '8', '9', 'a'};
  for (uint16_t v : {w, h}) b.push_back(static_cast<uint8_t>(v)), b.push_back(static_cast<uint8_t>(v >> 8));
  b.insert(b.end(), {0, 0, 0});
  return b;
}

// A JPEG start, an APP0 segment to skip, then a baseline frame header.
std::vector<uint8_t> jpeg(uint16_t w, uint16_t h) {
  std::vector<uint8_t> b = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xC0, 0, 17, 8};
  for (uint16_t v : {h, w}) b.push_back(static_cast<uint8_t>(v >> 8)), b.push_back(static_cast<uint8_t>(v));
  b.insert(b.end(), 12, 0);
  return b;
}

std::vector<uint8_t> webp_lossless(uint32_t w, uint32_t h) {
  std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0, 0, 0, 0, 0x2F};
  uint32_t bits = (w - 1) | (h - 1) << 14;
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  b.insert(b.end(), 8, 0);
  return b;
}

std::optional<SvgRect> image_box(const std::string& href, const std::string& size_attributes = "") {
  return parse(R"(<svg xmlns="http://www.w3.org/2000/svg" width="500" height="500"><image id="i" x="1" y="2" )" + size_attributes +
               " href=\"" + href + "\"/></svg>")
      .bounds("i", SvgBoundsKind::Geometry);
}

TEST(Images, IntrinsicSizes) {
  struct Case {
    const char* name;
    std::string href;
    std::optional<SvgRect> expected;
  };
  std::vector<Case> cases = {
      {"png", "data:image/png;base64," + base64(png(40, 30)), SvgRect{1, 2, 40, 30}},
      {"gif", "data:image/gif;base64," + base64(gif(7, 9)), SvgRect{1, 2, 7, 9}},
      {"jpeg", "data:image/jpeg;base64," + base64(jpeg(320, 200)), SvgRect{1, 2, 320, 200}},
      {"webp", "data:image/webp;base64," + base64(webp_lossless(16, 8)), SvgRect{1, 2, 16, 8}},
      {"format by content, not by type", "data:application/octet-stream;base64," + base64(png(5, 6)), SvgRect{1, 2, 5, 6}},
      {"base64 with line breaks", [] { auto s = base64(png(3, 4)); s.insert(10, "\n  "); return "data:image/png;base64," + s; }(),
       SvgRect{1, 2, 3, 4}},
      {"percent-encoded svg", "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='12' height='8'/%3E", SvgRect{1, 2, 12, 8}},
      {"unknown bytes", "data:image/png;base64," + base64({1, 2, 3, 4, 5, 6, 7, 8, 9}), std::nullopt},
      {"broken base64", "data:image/png;base64,@@@@", std::nullopt},
      {"no comma", "data:image/png;base64", std::nullopt},
      {"a picture that does not parse", "data:image/svg+xml,<svg", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(image_box(c.href), c.expected) << c.name;
}

TEST(Images, OneSideGivenKeepsTheAspect) {
  std::string href = "data:image/png;base64," + base64(png(40, 20));
  EXPECT_EQ(image_box(href, "width=\"10\""), (SvgRect{1, 2, 10, 5}));
  EXPECT_EQ(image_box(href, "height=\"10\""), (SvgRect{1, 2, 20, 10}));
  EXPECT_EQ(image_box(href, "width=\"auto\" height=\"auto\""), (SvgRect{1, 2, 40, 20}));
  EXPECT_EQ(image_box(href, "width=\"3\" height=\"7\""), (SvgRect{1, 2, 3, 7}));
  EXPECT_EQ(image_box(href, "width=\"0\""), std::nullopt);
}

}  // namespace
}  // namespace pictor_test
