#pragma once
// The engine options the benchmarks parse with: DejaVu Sans for every family at 96 dpi, with the
// face's bytes handed to the engine when the benchmark lays text out.
#include <fstream>
#include <iterator>

#include "pictor_native_client.hpp"

inline pictor_native::SvgNativeOptions bench_options(bool with_font) {
  using namespace pictor_native;
  SvgNativeOptions o;
  o.dpi = 96;
  o.default_font_family = o.sans_serif_font_family = o.serif_font_family = o.monospace_font_family = o.cursive_font_family =
      o.fantasy_font_family = "DejaVu Sans";
  o.default_font_size = 12;
  o.default_width = o.default_height = 100;
  o.shape_rendering = SvgShapeRendering::GeometricPrecision;
  o.text_rendering = SvgTextRendering::OptimizeLegibility;
  o.image_rendering = SvgImageRendering::OptimizeQuality;
  if (with_font) {
    std::ifstream font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    o.fonts.emplace_back(std::istreambuf_iterator<char>(font), std::istreambuf_iterator<char>());
  }
  return o;
}

// What the crafted-input benchmark writes: text as glyph paths, eight decimals, no indentation.
inline pictor_native::SvgNativeWriteOptions bench_write_options() {
  using namespace pictor_native;
  SvgNativeWriteOptions w{};
  w.text_mode = SvgTextMode::Paths;
  w.coordinates_precision = w.transforms_precision = 8;
  w.indent_kind = w.attributes_indent_kind = SvgIndentKind::None;
  return w;
}
