// Colors and paints as fill and stroke give them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pictor {

struct Color {
  double r = 0, g = 0, b = 0, a = 1;  // 0..255 for r, g, b; 0..1 for a
};

std::optional<Color> parse_color(std::string_view s);

struct PaintValue {
  enum class Kind { None, Color, CurrentColor, Reference, ContextFill, ContextStroke };
  Kind kind = Kind::None;
  Color color;
  std::string reference;                // the id of a gradient or pattern
  Kind fallback_kind = Kind::None;
  Color fallback_color;
  bool has_fallback = false;
};

// nullopt for an unreadable paint, which the cascade then ignores.
std::optional<PaintValue> parse_paint(std::string_view s);

// The id inside `url(#id)`, or of `#id`; empty for anything else.
std::string reference_id(std::string_view s);

}  // namespace pictor
