// The SVG reader: bytes to the normalised tree, under per-parse settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// Parses one document (plain or gzip bytes). `image_depth` counts the pictures it is nested in.
std::shared_ptr<const Tree> read_svg(const uint8_t* data, size_t size, const ReaderSettings& settings,
                                     ParseBudget& budget, int image_depth = 0);

}  // namespace pictor
