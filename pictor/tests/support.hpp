// Helpers shared by the tests: options, fonts read as bytes, raw calls through the C interface.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pictor_native_client.hpp"

namespace pictor_native {
// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the types they print. Otherwise a failed comparison would not show the fields in
// this form.
inline void PrintTo(const SvgRect& r, std::ostream* os) {
  *os << "SvgRect(x=" << r.x << ", y=" << r.y << ", width=" << r.width << ", height=" << r.height << ")";
}
inline void PrintTo(const SvgSize& s, std::ostream* os) { *os << "SvgSize(width=" << s.width << ", height=" << s.height << ")"; }
}  // namespace pictor_native

namespace pictor_test {

using namespace pictor_native;

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // This check does not stop the test: a missing file is reported with its path, and the function
  // goes on to return an empty vector.
  EXPECT_TRUE(in) << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// These are absolute paths on a Linux system, so the tests that read them need the fonts installed
// there.
inline const std::string kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline const std::string kDejaVuSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
inline const std::string kNotoSans = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";

// The options name font families but hold no font data; a test that lays out text adds the bytes
// to `fonts` itself. The result is a fresh value, so a test can change its copy without touching
// others.
inline SvgNativeOptions default_options() {
  SvgNativeOptions o;
  o.dpi = 96;
  o.default_font_family = "DejaVu Sans";
  o.sans_serif_font_family = "DejaVu Sans";
  o.serif_font_family = "DejaVu Serif";
  o.monospace_font_family = "DejaVu Sans Mono";
  o.cursive_font_family = "DejaVu Sans";
  o.fantasy_font_family = "DejaVu Sans";
  o.default_font_size = 12;
  // The systemLanguage cases of the switch test rely on this being en.
  o.languages = {"en"};
  o.default_width = 100;
  o.default_height = 100;
  o.shape_rendering = SvgShapeRendering::GeometricPrecision;
  o.text_rendering = SvgTextRendering::OptimizeLegibility;
  o.image_rendering = SvgImageRendering::OptimizeQuality;
  return o;
}

inline SvgNativeWriteOptions default_write_options() {
  SvgNativeWriteOptions o;
  o.text_mode = SvgTextMode::Preserve;
  o.coordinates_precision = 8;
  o.transforms_precision = 8;
  o.indent_kind = SvgIndentKind::None;
  o.attributes_indent_kind = SvgIndentKind::None;
  return o;
}

inline client::SvgEngine engine(SvgNativeOptions o = default_options()) { return client::SvgEngine::create(o); }

// The engine is a temporary that is gone when this returns, so the document has to remain usable
// without it.
inline client::SvgDocument parse(const std::string& svg) { return engine().parse_string(svg); }

// Owns a ByteBuffer that a raw call returned.
struct Taken {
  std::vector<uint8_t> bytes;
  // The buffer is handed over here, so wrap each returned buffer in one Taken and do not use it
  // afterwards.
  explicit Taken(ByteBuffer b) : bytes(client::detail::take(b)) {}
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

inline ByteBuffer buffer_of(const std::vector<uint8_t>& bytes) { return client::detail::buffer_of(bytes); }
inline ByteBuffer buffer_of(const std::string& s) { return client::detail::buffer_of_text(s); }

// The InvalidSvg details of a parse that must fail.
inline std::string parse_failure(const std::string& svg) {
  // An error of another kind comes back as its to_string() text, and a parse that succeeds gives
  // "(parsed)", so a comparison with the expected details fails with a readable reason in either
  // case.
  try {
    parse(svg);
  } catch (const SvgNativeError& e) {
    if (auto* v = e.get_if<SvgNativeError::InvalidSvg>()) return v->details;
    return to_string(e);
  }
  return "(parsed)";
}

// The same contract for raw bytes, which go through parse_data() instead of parse_string().
inline std::string parse_failure(const std::vector<uint8_t>& data) {
  try {
    engine().parse_data(data);
  } catch (const SvgNativeError& e) {
    if (auto* v = e.get_if<SvgNativeError::InvalidSvg>()) return v->details;
    return to_string(e);
  }
  return "(parsed)";
}

}  // namespace pictor_test
