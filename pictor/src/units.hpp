// Numbers, lengths, lists and transforms as SVG attributes write them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "pictor/src/geometry.hpp"

namespace pictor {

// A cursor over attribute text.
class TextScanner {
 public:
  explicit TextScanner(std::string_view s) : s_(s) {}
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  void skip_spaces();
  void skip_spaces_and_comma();
  bool consume(char c);
  // Consumes the word if it comes next, ASCII case-insensitively.
  bool consume_word(std::string_view w);
  std::optional<double> number();
  std::optional<bool> flag();  // an arc flag: one character 0 or 1
  std::string_view rest() const { return s_.substr(pos_); }
  size_t position() const { return pos_; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

enum class Unit { None, Px, Em, Ex, In, Cm, Mm, Pt, Pc, Percent };

struct Length {
  double number = 0;
  Unit unit = Unit::None;
};

std::optional<double> parse_number(std::string_view s);
std::optional<Length> parse_length(std::string_view s);
std::vector<Length> parse_length_list(std::string_view s);
std::vector<double> parse_number_list(std::string_view s);

// What relative lengths are measured against.
struct LengthContext {
  double dpi = 96;
  double font_size = 12;
  double viewport_width = 100, viewport_height = 100;
};

enum class Axis { X, Y, Diagonal };
double to_user(const Length& l, Axis axis, const LengthContext& ctx);

// A transform list; nullopt for a malformed one.
std::optional<Transform> parse_transform(std::string_view s);

struct ViewBox {
  double x = 0, y = 0, width = 0, height = 0;
};
std::optional<ViewBox> parse_view_box(std::string_view s);

struct AspectRatio {
  enum class Align { None, XMinYMin, XMidYMin, XMaxYMin, XMinYMid, XMidYMid, XMaxYMid, XMinYMax, XMidYMax, XMaxYMax };
  Align align = Align::XMidYMid;
  bool slice = false;
};
AspectRatio parse_aspect_ratio(std::string_view s);

// The transform that maps a view box onto a viewport of the given size at the origin.
Transform view_box_transform(const ViewBox& vb, const AspectRatio& ar, double width, double height);

std::string_view trim(std::string_view s);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace pictor
