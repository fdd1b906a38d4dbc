// Numbers, lengths, lists and transforms as SVG attributes write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "pictor/src/geometry.hpp"

namespace pictor {

inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
inline bool is_ascii_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// The steps of reading attribute text, on the characters from `p` to `end`: each returns where it
// stops. They are inline, as path data and number lists are read a character at a time through them.
inline const char* skip_spaces(const char* p, const char* end) {
  while (p < end && is_xml_space(*p)) ++p;
  return p;
}
inline const char* skip_spaces_and_comma(const char* p, const char* end) {
  p = skip_spaces(p, end);
  return p < end && *p == ',' ? skip_spaces(p + 1, end) : p;
}
// A number of more digits than a double holds exactly, or with an exponent.
const char* scan_long_number(const char* p, const char* end, double& value);
// The number that begins at `p` into `value`; null where none does.
__attribute__((always_inline)) inline const char* scan_number(const char* p, const char* end, double& value) {
  // The digits as one integer, while it stays exact: most numbers are read from it alone.
  constexpr int kExactDigits = 15;
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* start = p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  uint64_t mantissa = 0;
  int digits = 0, decimals = 0;
  for (; p < end && is_ascii_digit(*p); ++p, ++digits) mantissa = mantissa * 10 + uint64_t(*p - '0');
  if (p < end && *p == '.')
    for (++p; p < end && is_ascii_digit(*p); ++p, ++digits, ++decimals) mantissa = mantissa * 10 + uint64_t(*p - '0');
  if (digits == 0) return nullptr;
  if (digits > kExactDigits || (p < end && (*p == 'e' || *p == 'E'))) return scan_long_number(start, end, value);
  // An integer below 2^53 over a power of ten that a double holds exactly: the one division
  // rounds the quotient as reading the text would.
  double v = decimals ? static_cast<double>(mantissa) / kPowersOfTen[decimals] : static_cast<double>(mantissa);
  value = negative ? -v : v;
  return p;
}

// A cursor over attribute text.
class TextScanner {
 public:
  explicit TextScanner(std::string_view s) : s_(s) {}
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  void skip_spaces() { pos_ = size_t(pictor::skip_spaces(s_.data() + pos_, s_.data() + s_.size()) - s_.data()); }
  void skip_spaces_and_comma() { pos_ = size_t(pictor::skip_spaces_and_comma(s_.data() + pos_, s_.data() + s_.size()) - s_.data()); }
  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Consumes the word if it comes next, ASCII case-insensitively.
  bool consume_word(std::string_view w);
  std::optional<double> number() {
    double v;
    const char* end = scan_number(s_.data() + pos_, s_.data() + s_.size(), v);
    if (!end) return std::nullopt;
    pos_ = size_t(end - s_.data());
    return v;
  }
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
