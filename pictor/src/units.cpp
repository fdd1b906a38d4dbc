#include "pictor/src/units.hpp"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace pictor {

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool TextScanner::consume_word(std::string_view w) {
  if (s_.size() - pos_ < w.size() || !equals_ignoring_ascii_case(s_.substr(pos_, w.size()), w)) return false;
  pos_ += w.size();
  return true;
}

const char* scan_long_number(const char* p, const char* end, double& value) {
  const char* start = p;
  if (p < end && (*p == '+' || *p == '-')) ++p;
  int digits = 0;
  for (; p < end && is_ascii_digit(*p); ++p) ++digits;
  if (p < end && *p == '.')
    for (++p; p < end && is_ascii_digit(*p); ++p) ++digits;
  if (digits == 0) return nullptr;
  if (p < end && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    if (q < end && is_ascii_digit(*q)) {
      while (q < end && is_ascii_digit(*q)) ++q;
      p = q;
    }
  }
  std::string_view text(start, size_t(p - start));
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) return nullptr;
  if (r.ec == std::errc::result_out_of_range) v = std::strtod(std::string(text).c_str(), nullptr);
  value = v;
  return p;
}

std::optional<double> parse_number(std::string_view s) {
  TextScanner sc(trim(s));
  auto v = sc.number();
  if (!v || !sc.at_end()) return std::nullopt;
  return v;
}

namespace {
std::optional<Unit> unit_of(TextScanner& sc) {
  if (sc.consume('%')) return Unit::Percent;
  static const std::pair<const char*, Unit> units[] = {{"px", Unit::Px}, {"em", Unit::Em}, {"ex", Unit::Ex},
                                                       {"in", Unit::In}, {"cm", Unit::Cm}, {"mm", Unit::Mm},
                                                       {"pt", Unit::Pt}, {"pc", Unit::Pc}};
  for (auto& [name, unit] : units)
    if (sc.consume_word(name)) return unit;
  return Unit::None;
}
}  // namespace

std::optional<Length> parse_length(std::string_view s) {
  TextScanner sc(trim(s));
  auto v = sc.number();
  if (!v) return std::nullopt;
  auto unit = unit_of(sc);
  if (!sc.at_end()) return std::nullopt;
  return Length{*v, *unit};
}

std::vector<Length> parse_length_list(std::string_view s) {
  std::vector<Length> out;
  TextScanner sc(s);
  sc.skip_spaces();
  while (!sc.at_end()) {
    auto v = sc.number();
    if (!v) return {};
    out.push_back(Length{*v, *unit_of(sc)});
    sc.skip_spaces_and_comma();
  }
  return out;
}

std::vector<double> parse_number_list(std::string_view s) {
  std::vector<double> out;
  TextScanner sc(s);
  sc.skip_spaces();
  while (!sc.at_end()) {
    auto v = sc.number();
    if (!v) break;
    out.push_back(*v);
    sc.skip_spaces_and_comma();
  }
  return out;
}

double to_user(const Length& l, Axis axis, const LengthContext& ctx) {
  switch (l.unit) {
    case Unit::None:
    case Unit::Px: return l.number;
    case Unit::Em: return l.number * ctx.font_size;
    case Unit::Ex: return l.number * ctx.font_size / 2;
    case Unit::In: return l.number * ctx.dpi;
    case Unit::Cm: return l.number * ctx.dpi / 2.54;
    case Unit::Mm: return l.number * ctx.dpi / 25.4;
    case Unit::Pt: return l.number * ctx.dpi / 72;
    case Unit::Pc: return l.number * ctx.dpi / 6;
    case Unit::Percent:
      switch (axis) {
        case Axis::X: return ctx.viewport_width * l.number / 100;
        case Axis::Y: return ctx.viewport_height * l.number / 100;
        case Axis::Diagonal:
          return std::sqrt((ctx.viewport_width * ctx.viewport_width + ctx.viewport_height * ctx.viewport_height) / 2) *
                 l.number / 100;
      }
  }
  return l.number;
}

std::optional<Transform> parse_transform(std::string_view s) {
  Transform result;
  TextScanner sc(s);
  sc.skip_spaces();
  while (!sc.at_end()) {
    static const char* names[] = {"matrix", "translate", "scale", "rotate", "skewX", "skewY"};
    int which = -1;
    for (int i = 0; i < 6 && which < 0; ++i)
      if (sc.consume_word(names[i])) which = i;
    if (which < 0) return std::nullopt;
    sc.skip_spaces();
    if (!sc.consume('(')) return std::nullopt;
    std::vector<double> args;
    sc.skip_spaces();
    while (!sc.consume(')')) {
      auto v = sc.number();
      if (!v) return std::nullopt;
      args.push_back(*v);
      sc.skip_spaces_and_comma();
    }
    Transform t;
    size_t n = args.size();
    switch (which) {
      case 0:
        if (n != 6) return std::nullopt;
        t = {args[0], args[1], args[2], args[3], args[4], args[5]};
        break;
      case 1:
        if (n != 1 && n != 2) return std::nullopt;
        t = Transform::translate(args[0], n == 2 ? args[1] : 0);
        break;
      case 2:
        if (n != 1 && n != 2) return std::nullopt;
        t = Transform::scale(args[0], n == 2 ? args[1] : args[0]);
        break;
      case 3:
        if (n == 1) t = Transform::rotate(args[0]);
        else if (n == 3)
          t = Transform::translate(args[1], args[2]) * Transform::rotate(args[0]) * Transform::translate(-args[1], -args[2]);
        else return std::nullopt;
        break;
      case 4:
        if (n != 1) return std::nullopt;
        t = Transform::skew_x(args[0]);
        break;
      case 5:
        if (n != 1) return std::nullopt;
        t = Transform::skew_y(args[0]);
        break;
    }
    result = result * t;
    sc.skip_spaces_and_comma();
  }
  return result;
}

std::optional<ViewBox> parse_view_box(std::string_view s) {
  auto v = parse_number_list(s);
  if (v.size() != 4 || !(v[2] > 0) || !(v[3] > 0)) return std::nullopt;
  return ViewBox{v[0], v[1], v[2], v[3]};
}

AspectRatio parse_aspect_ratio(std::string_view s) {
  AspectRatio ar;
  TextScanner sc(s);
  sc.skip_spaces();
  sc.consume_word("defer");
  sc.skip_spaces();
  static const std::pair<const char*, AspectRatio::Align> aligns[] = {
      {"none", AspectRatio::Align::None},         {"xMinYMin", AspectRatio::Align::XMinYMin},
      {"xMidYMin", AspectRatio::Align::XMidYMin}, {"xMaxYMin", AspectRatio::Align::XMaxYMin},
      {"xMinYMid", AspectRatio::Align::XMinYMid}, {"xMidYMid", AspectRatio::Align::XMidYMid},
      {"xMaxYMid", AspectRatio::Align::XMaxYMid}, {"xMinYMax", AspectRatio::Align::XMinYMax},
      {"xMidYMax", AspectRatio::Align::XMidYMax}, {"xMaxYMax", AspectRatio::Align::XMaxYMax}};
  for (auto& [name, align] : aligns)
    if (sc.consume_word(name)) {
      ar.align = align;
      break;
    }
  sc.skip_spaces();
  if (sc.consume_word("slice")) ar.slice = true;
  return ar;
}

Transform view_box_transform(const ViewBox& vb, const AspectRatio& ar, double width, double height) {
  double sx = width / vb.width, sy = height / vb.height;
  if (ar.align == AspectRatio::Align::None) return Transform{sx, 0, 0, sy, -vb.x * sx, -vb.y * sy};
  double s = ar.slice ? std::max(sx, sy) : std::min(sx, sy);
  double w = vb.width * s, h = vb.height * s;
  int ax = 0, ay = 0;  // 0 min, 1 mid, 2 max
  switch (ar.align) {
    case AspectRatio::Align::XMinYMin: ax = 0; ay = 0; break;
    case AspectRatio::Align::XMidYMin: ax = 1; ay = 0; break;
    case AspectRatio::Align::XMaxYMin: ax = 2; ay = 0; break;
    case AspectRatio::Align::XMinYMid: ax = 0; ay = 1; break;
    case AspectRatio::Align::XMidYMid: ax = 1; ay = 1; break;
    case AspectRatio::Align::XMaxYMid: ax = 2; ay = 1; break;
    case AspectRatio::Align::XMinYMax: ax = 0; ay = 2; break;
    case AspectRatio::Align::XMidYMax: ax = 1; ay = 2; break;
    case AspectRatio::Align::XMaxYMax: ax = 2; ay = 2; break;
    case AspectRatio::Align::None: break;
  }
  double tx = ax * (width - w) / 2, ty = ay * (height - h) / 2;
  return Transform{s, 0, 0, s, tx - vb.x * s, ty - vb.y * s};
}

}  // namespace pictor
