// Text layout: shaping, bidi ordering, positions, anchors, spacing, text on paths and decorations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pictor/src/budget.hpp"
#include "pictor/src/fonts.hpp"
#include "pictor/src/tree.hpp"

namespace pictor {

// The CSS family list of a font-family value: pieces between commas, trimmed and unquoted; empty
// pieces dropped.
std::vector<std::string> split_family_list(std::string_view value);

// One shaped glyph, as the layout places it (exposed for checks against other shapers).
struct PlacedGlyph {
  size_t face = 0;
  uint32_t glyph = 0;
  uint32_t cluster = 0;  // index of its first character in the text
  double advance = 0;    // in font units
};

// Lays out the text nodes of one parse. FreeType and HarfBuzz objects are made per layouter, so
// concurrent parses never share them.
class TextLayouter {
 public:
  // The outlines that layouts keep are paid from `budget` when one is given.
  TextLayouter(const FontDatabase& fonts, std::string default_family, ParseBudget* budget = nullptr);
  ~TextLayouter();
  TextLayouter(const TextLayouter&) = delete;
  TextLayouter& operator=(const TextLayouter&) = delete;

  // Fills `text.shapes`; glyphs come out in visual order.
  void layout(TextData& text, std::vector<PlacedGlyph>* glyphs = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pictor
