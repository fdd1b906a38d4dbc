#include "pictor/src/paint.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <unordered_map>

#include "pictor/src/units.hpp"

namespace pictor {
namespace {

const char* const kNamedColors =
    "aliceblue f0f8ff antiquewhite faebd7 aqua 00ffff aquamarine 7fffd4 azure f0ffff beige f5f5dc bisque ffe4c4 "
    "black 000000 blanchedalmond ffebcd blue 0000ff blueviolet 8a2be2 brown a52a2a burlywood deb887 cadetblue "
    "5f9ea0 chartreuse 7fff00 chocolate d2691e coral ff7f50 cornflowerblue 6495ed cornsilk fff8dc crimson dc143c "
    "cyan 00ffff darkblue 00008b darkcyan 008b8b darkgoldenrod b8860b darkgray a9a9a9 darkgreen 006400 darkgrey "
    "a9a9a9 darkkhaki bdb76b darkmagenta 8b008b darkolivegreen 556b2f darkorange ff8c00 darkorchid 9932cc darkred "
    "8b0000 darksalmon e9967a darkseagreen 8fbc8f darkslateblue 483d8b darkslategray 2f4f4f darkslategrey 2f4f4f "
    "darkturquoise 00ced1 darkviolet 9400d3 deeppink ff1493 deepskyblue 00bfff dimgray 696969 dimgrey 696969 "
    "dodgerblue 1e90ff firebrick b22222 floralwhite fffaf0 forestgreen 228b22 fuchsia ff00ff gainsboro dcdcdc "
    "ghostwhite f8f8ff gold ffd700 goldenrod daa520 gray 808080 grey 808080 green 008000 greenyellow adff2f "
    "honeydew f0fff0 hotpink ff69b4 indianred cd5c5c indigo 4b0082 ivory fffff0 khaki f0e68c lavender e6e6fa "
    "lavenderblush fff0f5 lawngreen 7cfc00 lemonchiffon fffacd lightblue add8e6 lightcoral f08080 lightcyan "
    "e0ffff lightgoldenrodyellow fafad2 lightgray d3d3d3 lightgreen 90ee90 lightgrey d3d3d3 lightpink ffb6c1 "
    "lightsalmon ffa07a lightseagreen 20b2aa lightskyblue 87cefa lightslategray 778899 lightslategrey 778899 "
    "lightsteelblue b0c4de lightyellow ffffe0 lime 00ff00 limegreen 32cd32 linen faf0e6 magenta ff00ff maroon "
    "800000 mediumaquamarine 66cdaa mediumblue 0000cd mediumorchid ba55d3 mediumpurple 9370db mediumseagreen "
    "3cb371 mediumslateblue 7b68ee mediumspringgreen 00fa9a mediumturquoise 48d1cc mediumvioletred c71585 "
    "midnightblue 191970 mintcream f5fffa mistyrose ffe4e1 moccasin ffe4b5 navajowhite ffdead navy 000080 "
    "oldlace fdf5e6 olive 808000 olivedrab 6b8e23 orange ffa500 orangered ff4500 orchid da70d6 palegoldenrod "
    "eee8aa palegreen 98fb98 paleturquoise afeeee palevioletred db7093 papayawhip ffefd5 peachpuff ffdab9 peru "
    "cd853f pink ffc0cb plum dda0dd powderblue b0e0e6 purple 800080 rebeccapurple 663399 red ff0000 rosybrown "
    "bc8f8f royalblue 4169e1 saddlebrown 8b4513 salmon fa8072 sandybrown f4a460 seagreen 2e8b57 seashell fff5ee "
    "sienna a0522d silver c0c0c0 skyblue 87ceeb slateblue 6a5acd slategray 708090 slategrey 708090 snow fffafa "
    "springgreen 00ff7f steelblue 4682b4 tan d2b48c teal 008080 thistle d8bfd8 tomato ff6347 turquoise 40e0d0 "
    "violet ee82ee wheat f5deb3 white ffffff whitesmoke f5f5f5 yellow ffff00 yellowgreen 9acd32";

const std::unordered_map<std::string, uint32_t>& named_colors() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string, uint32_t>;
    std::string_view s = kNamedColors;
    while (!s.empty()) {
      size_t sp = s.find(' ');
      std::string name(s.substr(0, sp));
      s.remove_prefix(sp + 1);
      size_t end = s.find(' ');
      (*t)[name] = static_cast<uint32_t>(std::stoul(std::string(s.substr(0, end)), nullptr, 16));
      s.remove_prefix(end == std::string_view::npos ? s.size() : end + 1);
    }
    return t;
  }();
  return *table;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

double hue_to_rgb(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 0.5) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

std::optional<Color> functional(std::string_view s) {
  bool hsl = false;
  size_t open = s.find('(');
  if (open == std::string_view::npos || s.back() != ')') return std::nullopt;
  std::string name(trim(s.substr(0, open)));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "hsl" || name == "hsla") hsl = true;
  else if (name != "rgb" && name != "rgba") return std::nullopt;
  std::string body(s.substr(open + 1, s.size() - open - 2));
  for (auto& c : body)
    if (c == ',' || c == '/') c = ' ';
  TextScanner sc(body);
  double v[4] = {0, 0, 0, 1};
  bool percent[4] = {};
  int n = 0;
  sc.skip_spaces();
  while (!sc.at_end() && n < 4) {
    auto x = sc.number();
    if (!x) return std::nullopt;
    v[n] = *x;
    if (sc.consume('%')) percent[n] = true;
    else sc.consume_word("deg");
    ++n;
    sc.skip_spaces();
  }
  if (n < 3 || !sc.at_end()) return std::nullopt;
  Color c;
  if (percent[3]) v[3] /= 100;
  c.a = std::clamp(v[3], 0.0, 1.0);
  if (hsl) {
    double h = std::fmod(std::fmod(v[0], 360) + 360, 360) / 360, sat = std::clamp(v[1] / 100, 0.0, 1.0),
           l = std::clamp(v[2] / 100, 0.0, 1.0);
    double q = l < 0.5 ? l * (1 + sat) : l + sat - l * sat, p = 2 * l - q;
    c.r = hue_to_rgb(p, q, h + 1.0 / 3) * 255;
    c.g = hue_to_rgb(p, q, h) * 255;
    c.b = hue_to_rgb(p, q, h - 1.0 / 3) * 255;
    return c;
  }
  double* out[3] = {&c.r, &c.g, &c.b};
  for (int i = 0; i < 3; ++i) *out[i] = std::clamp(percent[i] ? v[i] * 255 / 100 : v[i], 0.0, 255.0);
  return c;
}

}  // namespace

std::optional<Color> parse_color(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  if (s[0] == '#') {
    std::string_view h = s.substr(1);
    for (char ch : h)
      if (hex(ch) < 0) return std::nullopt;
    Color c;
    if (h.size() == 3 || h.size() == 4) {
      c.r = hex(h[0]) * 17;
      c.g = hex(h[1]) * 17;
      c.b = hex(h[2]) * 17;
      if (h.size() == 4) c.a = hex(h[3]) * 17 / 255.0;
      return c;
    }
    if (h.size() == 6 || h.size() == 8) {
      c.r = hex(h[0]) * 16 + hex(h[1]);
      c.g = hex(h[2]) * 16 + hex(h[3]);
      c.b = hex(h[4]) * 16 + hex(h[5]);
      if (h.size() == 8) c.a = (hex(h[6]) * 16 + hex(h[7])) / 255.0;
      return c;
    }
    return std::nullopt;
  }
  if (s.find('(') != std::string_view::npos) return functional(s);
  std::string name(s);
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (name == "transparent") return Color{0, 0, 0, 0};
  auto it = named_colors().find(name);
  if (it == named_colors().end()) return std::nullopt;
  return Color{double(it->second >> 16), double((it->second >> 8) & 0xFF), double(it->second & 0xFF), 1};
}

std::string reference_id(std::string_view s) {
  s = trim(s);
  if (s.size() > 4 && equals_ignoring_ascii_case(s.substr(0, 4), "url(")) {
    size_t close = s.find(')');
    if (close == std::string_view::npos) return {};
    std::string_view inner = trim(s.substr(4, close - 4));
    if (inner.size() >= 2 && (inner.front() == '"' || inner.front() == '\'') && inner.back() == inner.front())
      inner = inner.substr(1, inner.size() - 2);
    s = inner;
  }
  if (s.size() > 1 && s[0] == '#') return std::string(s.substr(1));
  return {};
}

std::optional<PaintValue> parse_paint(std::string_view s) {
  s = trim(s);
  PaintValue p;
  if (s == "none") return p;
  if (s == "currentColor") {
    p.kind = PaintValue::Kind::CurrentColor;
    return p;
  }
  if (s == "context-fill") {
    p.kind = PaintValue::Kind::ContextFill;
    return p;
  }
  if (s == "context-stroke") {
    p.kind = PaintValue::Kind::ContextStroke;
    return p;
  }
  if (s.size() > 4 && equals_ignoring_ascii_case(s.substr(0, 4), "url(")) {
    size_t close = s.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    p.kind = PaintValue::Kind::Reference;
    p.reference = reference_id(s.substr(0, close + 1));
    std::string_view rest = trim(s.substr(close + 1));
    if (!rest.empty()) {
      p.has_fallback = true;
      if (rest == "none") p.fallback_kind = PaintValue::Kind::None;
      else if (rest == "currentColor") p.fallback_kind = PaintValue::Kind::CurrentColor;
      else if (auto c = parse_color(rest)) {
        p.fallback_kind = PaintValue::Kind::Color;
        p.fallback_color = *c;
      } else {
        p.has_fallback = false;
      }
    }
    return p;
  }
  if (auto c = parse_color(s)) {
    p.kind = PaintValue::Kind::Color;
    p.color = *c;
    return p;
  }
  return std::nullopt;
}

}  // namespace pictor
