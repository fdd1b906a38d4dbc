// The SVG reader: bytes to the normalised tree, under per-parse settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pictor/src/budget.hpp"
#include "pictor/src/fonts.hpp"
#include "pictor/src/tree.hpp"

namespace pictor {

struct ReaderSettings {
  double dpi = 96;
  double default_font_size = 12;
  double default_width = 100, default_height = 100;
  std::string default_font_family;
  std::vector<std::string> languages;
  std::optional<std::string> style_sheet;
  std::shared_ptr<const FontDatabase> fonts;
  uint8_t shape_rendering = 0, text_rendering = 0, image_rendering = 0;
};

// Parses one document (plain or gzip bytes), which it may overwrite as it reads them. `image_depth`
// counts the pictures it is nested in.
std::shared_ptr<const Tree> read_svg(std::span<uint8_t> bytes, const ReaderSettings& settings, ParseBudget& budget,
                                     int image_depth = 0);

}  // namespace pictor
