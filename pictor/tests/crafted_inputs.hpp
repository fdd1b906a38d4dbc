// Documents made to exhaust a parse: long reference chains, sibling selectors, work multiplied
// inside single elements. Generated here so that nothing large is kept in the tree; the tests
// check that each is answered, the crafted-input benchmark how fast.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pictor_test {

struct CraftedInput {
  std::string name;
  std::vector<uint8_t> bytes;
};

inline const std::string kSvgOpen = R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">)";

inline std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::vector<uint8_t> gzip(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::vector<uint8_t> out(deflateBound(&z, text.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

inline std::string base64(const std::vector<uint8_t>& in) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += digits[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint32_t(in[i]) << 16;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
    for (int k = 18; k >= 6; k -= 6) out += digits[(v >> k) & 63];
    out += '=';
  }
  return out;
}

// ` a0="1" a1="1" …`: `count` attributes of distinct names, none of them a property.
inline std::string numbered_attributes(const char* prefix, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += std::string(" ") + prefix + std::to_string(i) + "=\"1\"";
  return s;
}

// `count` definitions, each using the next: the last one refers to nothing. `link(i)` writes
// definition i, referring to i + 1; `user` is the drawn element that starts the chain.
template <class Link>
std::string chain(int count, Link link, const std::string& user) {
  std::string s = kSvgOpen + "<defs>";
  for (int i = 0; i < count; ++i) s += link(i, std::to_string(i), std::to_string(i + 1));
  return s + "</defs>" + user + "</svg>";
}

inline std::string clip_chain(int n) {
  return chain(n, [](int, const std::string& i, const std::string& next) {
    return "<clipPath id=\"c" + i + "\"><rect width=\"10\" height=\"10\" clip-path=\"url(#c" + next + ")\"/></clipPath>";
  }, R"~(<rect id="user" width="50" height="50" clip-path="url(#c0)"/>)~");
}

inline std::string mask_chain(int n) {
  return chain(n, [](int, const std::string& i, const std::string& next) {
    return "<mask id=\"m" + i + "\"><rect width=\"10\" height=\"10\" fill=\"white\" mask=\"url(#m" + next + ")\"/></mask>";
  }, R"~(<rect id="user" width="50" height="50" mask="url(#m0)"/>)~");
}

inline std::string pattern_chain(int n) {
  return chain(n, [](int, const std::string& i, const std::string& next) {
    return "<pattern id=\"p" + i + "\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\"><rect width=\"2\" height=\"2\" fill=\"url(#p" +
           next + ")\"/></pattern>";
  }, R"~(<rect id="user" width="50" height="50" fill="url(#p0)"/>)~");
}

inline std::string marker_chain(int n) {
  return chain(n, [](int, const std::string& i, const std::string& next) {
    return "<marker id=\"k" + i + "\" markerWidth=\"4\" markerHeight=\"4\"><path d=\"M0 0 L2 2\" stroke=\"black\" marker-start=\"url(#k" +
           next + ")\"/></marker>";
  }, R"~(<path id="user" d="M10 10 L40 40" stroke="black" marker-start="url(#k0)"/>)~");
}

inline std::string filter_image_chain(int n) {
  return chain(n, [](int, const std::string& i, const std::string& next) {
    return "<filter id=\"f" + i + "\"><feImage href=\"#g" + next + "\"/></filter><g id=\"g" + i + "\" filter=\"url(#f" + i +
           ")\"><rect width=\"5\" height=\"5\"/></g>";
  }, R"~(<g id="user" filter="url(#f0)"><rect width="50" height="50"/></g>)~");
}

// `*+*+…{}` of `compounds` compounds over `siblings` sibling groups.
inline std::string sibling_sheet(int compounds, int siblings, const char* combinator = "+") {
  std::string s = kSvgOpen + "<style>*";
  for (int i = 1; i < compounds; ++i) s += std::string(combinator) + "*";
  s += "{fill:red}</style>";
  for (int i = 0; i < siblings; ++i) s += "<g/>";
  return s + "</svg>";
}

// `rules` rules of position, type, language and negation selectors over `siblings` sibling groups
// inside `depth` nested groups: matching that counted siblings or walked up to a language for every
// test would be quadratic.
inline std::string structural_sheet(int rules, int siblings, int depth) {
  std::string s = kSvgOpen + "<style>";
  for (int i = 0; i < rules; ++i)
    s += "g:nth-last-child(" + std::to_string(i + 1) + "n+1):nth-last-of-type(n+" + std::to_string(i) +
         "):empty:not(:only-child, :root, .c" + std::to_string(i) + "):lang(en-us) ~ g:nth-child(odd):lang(en){fill:red}";
  s += "</style><g xml:lang=\"en-US\">";
  for (int i = 0; i < depth; ++i) s += "<g>";
  for (int i = 0; i < siblings; ++i) s += "<g/>";
  for (int i = 0; i < depth; ++i) s += "</g>";
  return s + "</g></svg>";
}

// :not() inside :not() as deep as the reader allows, each level with a descendant combinator whose
// left side never matches, over `depth` nested groups: every level tries every ancestor of the level
// below, so the steps grow as the depth to the power of the levels unless they are counted.
inline std::string nested_negations(int levels, int depth) {
  std::string selector = ".never g";
  for (int i = 0; i < levels; ++i) selector = ":not(" + selector + ") g";
  std::string s = kSvgOpen + "<style>" + selector + "{fill:red}</style>";
  for (int i = 0; i < depth; ++i) s += "<g>";
  for (int i = 0; i < depth; ++i) s += "</g>";
  return s + "</svg>";
}

// Pictures in pictures, each level holding `fan` gzip pictures of the next, the innermost with
// `padding` bytes of white space: the inflated bytes multiply with every level.
inline std::string nested_gzip_pictures(int levels, int fan, size_t padding) {
  std::string inner = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)" + std::string(padding, ' ') + "</svg>";
  for (int level = 0; level < levels; ++level) {
    std::string url = "data:image/svg+xml;base64," + base64(gzip(inner));
    std::string s = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10">)";
    for (int i = 0; i < fan; ++i) s += "<image width=\"10\" height=\"10\" href=\"" + url + "\"/>";
    inner = s + "</svg>";
  }
  return inner;
}

// Paths whose dash patterns cut each into as many pieces as the stroke code allows.
inline std::string dashed_paths(int paths, int entries) {
  std::string dashes;
  for (int i = 0; i < entries; ++i) dashes += i ? ",0.001" : "0.001";
  std::string s = kSvgOpen;
  for (int i = 0; i < paths; ++i)
    s += "<path d=\"M0 " + std::to_string(i) + " L" + std::to_string(entries * 5) + " " + std::to_string(i) +
         "\" stroke=\"black\" stroke-dasharray=\"" + dashes + "\"/>";
  return s + "</svg>";
}

// One rule of `declarations` declarations over `elements` elements.
inline std::string wide_rule(int declarations, int elements) {
  std::string s = kSvgOpen + "<style>g{";
  for (int i = 0; i < declarations; ++i) s += "p" + std::to_string(i) + ":1;";
  s += "}</style>";
  for (int i = 0; i < elements; ++i) s += "<g/>";
  return s + "</svg>";
}

// A clip path of `content` shapes used by `users` elements.
inline std::string shared_clip(int content, int users) {
  std::string s = kSvgOpen + "<clipPath id=\"c\">";
  for (int i = 0; i < content; ++i) s += "<rect x=\"" + std::to_string(i % 90) + "\" width=\"1\" height=\"1\"/>";
  s += "</clipPath>";
  for (int i = 0; i < users; ++i) s += "<rect width=\"5\" height=\"5\" clip-path=\"url(#c)\"/>";
  return s + "</svg>";
}

inline std::string long_text(size_t characters) {
  return kSvgOpen + "<text x=\"0\" y=\"10\">" + std::string(characters, 'W') + "</text></svg>";
}

// About `bytes` of path data: a zigzag of short lines.
inline std::string zigzag_path_data(size_t bytes) {
  std::string d = "M0 0";
  for (size_t i = 0; d.size() < bytes; ++i) d += i % 2 ? "l1 -1" : "l1 1";
  return d;
}

// A polyline of `vertices` points, for markers to sit on and strokes to be joined along.
inline std::string polyline_points(int vertices) {
  std::string points;
  for (int i = 0; i < vertices; ++i) points += std::to_string(i % 1000) + "," + std::to_string(i / 1000 * 10 + i % 2 * 5) + " ";
  return points;
}

// A marker holding `path_bytes` of path data, at every vertex of a polyline of `vertices` points.
inline std::string marker_on_many_vertices(size_t path_bytes, int vertices) {
  return kSvgOpen + R"(<marker id="k" markerWidth="4" markerHeight="4" orient="auto"><path d=")" + zigzag_path_data(path_bytes) +
         R"~("/></marker><polyline id="user" fill="none" stroke="black" marker-mid="url(#k)" points=")~" +
         polyline_points(vertices) + "\"/></svg>";
}

// A scatter plot: a small stroked circle marker at each of `vertices` points of a polyline, in a
// group `plot`.
inline std::string scatter_plot(int vertices) {
  return kSvgOpen +
         R"~(<marker id="dot" markerWidth="4" markerHeight="4" refX="2" refY="2" markerUnits="userSpaceOnUse">)~"
         R"~(<circle cx="2" cy="2" r="1.5" stroke="black" stroke-width="1"/></marker><g id="plot">)~"
         R"~(<polyline fill="none" stroke="none" marker-start="url(#dot)" marker-mid="url(#dot)" marker-end="url(#dot)" points=")~" +
         polyline_points(vertices) + "\"/></g></svg>";
}

// A clip path or mask (`kind`, `attribute`) holding `path_bytes` of path data, used by `users`
// shapes each moved by a transform of its own.
inline std::string content_in_many_spaces(const char* kind, const char* attribute, size_t path_bytes, int users) {
  std::string s = kSvgOpen + "<" + kind + " id=\"c\"><path fill=\"white\" d=\"" + zigzag_path_data(path_bytes) + "\"/></" + kind + ">";
  for (int i = 0; i < users; ++i)
    s += "<rect transform=\"translate(" + std::to_string(i % 100) + " " + std::to_string(i / 100) + ")\" width=\"5\" height=\"5\" " +
         attribute + "=\"url(#c)\"/>";
  return s + "</svg>";
}

// A dash pattern of `entries` entries whose offset puts every subpath's start at the pattern's end,
// over `subpaths` short subpaths.
inline std::string dash_offset_at_period_end(int entries, int subpaths) {
  std::string dashes;
  for (int i = 0; i < entries; ++i) dashes += i ? " 1" : "1";
  std::string d;
  for (int i = 0; i < subpaths; ++i) d += "M0 " + std::to_string(i % 100) + "h3";
  return kSvgOpen + "<path id=\"user\" d=\"" + d + "\" stroke=\"black\" stroke-dasharray=\"" + dashes +
         "\" stroke-dashoffset=\"" + std::to_string(entries - 1) + ".5\"/></svg>";
}

// A filter of `primitives` image primitives, listed `references` times by one element.
inline std::string filter_listed_many_times(int references, int primitives) {
  std::string s = kSvgOpen + "<rect id=\"r\" width=\"2\" height=\"2\"/><filter id=\"f\">";
  for (int i = 0; i < primitives; ++i) s += "<feImage href=\"#r\"/>";
  s += "</filter><g id=\"user\" filter=\"";
  for (int i = 0; i < references; ++i) s += "url(#f) ";
  return s + "\"><rect width=\"5\" height=\"5\"/></g></svg>";
}

// `levels` patterns, each holding two shapes that fill with the next, in spaces of their own that
// halve and halve and move (x/2 and x/2 + 1): the words of n levels are 2^n distinct spaces.
inline std::string pattern_fan_out(int levels) {
  std::string s = kSvgOpen + "<defs>";
  for (int i = 0; i < levels; ++i) {
    std::string next = i + 1 < levels ? "url(#p" + std::to_string(i + 1) + ")" : "black";
    s += "<pattern id=\"p" + std::to_string(i) + "\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\"><rect width=\"2\" height=\"2\" transform=\"scale(0.5)\" fill=\"" +
         next + "\"/><rect width=\"2\" height=\"2\" transform=\"translate(1) scale(0.5)\" fill=\"" + next + "\"/></pattern>";
  }
  return s + "</defs><rect id=\"user\" width=\"50\" height=\"50\" fill=\"url(#p0)\"/></svg>";
}

// A zigzag polyline of `segments` segments turning by a right angle at every point, stroked wide
// with mitred joins.
inline std::string mitred_polyline(int segments) {
  std::string points;
  for (int i = 0; i <= segments; ++i) points += std::to_string(i) + (i % 2 ? ",1 " : ",0 ");
  return kSvgOpen + R"(<polyline id="user" fill="none" stroke="black" stroke-width="3" stroke-linejoin="miter" points=")" + points +
         "\"/></svg>";
}

// One element with `count` attributes of distinct names.
inline std::string many_attributes(int count) {
  return kSvgOpen + "<rect id=\"r\" width=\"10\" height=\"10\"" + numbered_attributes("a", count) + "/></svg>";
}

// `depth` nested groups of `attributes` attributes each, around `shapes` shapes: each inherited
// property of a shape is found only past all the groups.
inline std::string attribute_heavy_nesting(int depth, int attributes, int shapes) {
  std::string group = "<g" + numbered_attributes("k", attributes) + ">";
  std::string s = kSvgOpen;
  for (int i = 0; i < depth; ++i) s += group;
  for (int i = 0; i < shapes; ++i) s += "<rect width=\"1\" height=\"1\"/>";
  for (int i = 0; i < depth; ++i) s += "</g>";
  return s + "</svg>";
}

// An element of `attributes` attributes, copied by `uses` uses: each copy keeps all of them again.
inline std::string copied_attributes(int attributes, int uses) {
  std::string s = kSvgOpen + "<defs><rect id=\"r\" width=\"1\" height=\"1\"" + numbered_attributes("a", attributes) + "/></defs>";
  for (int i = 0; i < uses; ++i) s += "<use href=\"#r\"/>";
  return s + "</svg>";
}

// One path of `segments` line segments, five bytes of path data each.
inline std::string long_path_data(size_t segments) {
  std::string s = kSvgOpen + "<path id=\"p\" d=\"M0 0";
  s.reserve(s.size() + segments * 5 + 16);
  for (size_t i = 0; i < segments; ++i) s += i % 2 ? " L0 0" : " L1 1";
  return s + "\"/></svg>";
}

// The gzip form of `head`, `padding` spaces and `tail`, deflated a piece at a time so that the
// inflated text is never held.
inline std::vector<uint8_t> gzip_padded(const std::string& head, size_t padding, const std::string& tail, int level = 9) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  const std::string spaces(1u << 20, ' ');
  std::vector<uint8_t> out;
  uint8_t chunk[1u << 16];
  auto feed = [&](const char* data, size_t size, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(size);
    int rc;
    do {
      z.next_out = chunk;
      z.avail_out = sizeof chunk;
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate");
      out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
    } while (z.avail_out == 0 || z.avail_in > 0);
    return rc;
  };
  feed(head.data(), head.size(), Z_NO_FLUSH);
  for (size_t left = padding; left > 0; left -= std::min(left, spaces.size()))
    feed(spaces.data(), std::min(left, spaces.size()), Z_NO_FLUSH);
  int rc = feed(tail.data(), tail.size(), Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// A picture of one small rectangle and `padding` bytes of white space, as it reads once inflated.
inline const std::string kPictureHead = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="5" height="5"/>)";
inline const std::string kPictureTail = "</svg>";

// `count` gzip pictures, each one small rectangle and `padding` bytes of white space once
// inflated, then a rectangle `t`.
inline std::string pictures_of_spaces(int count, size_t padding, int level = 9) {
  std::string url = "data:image/svg+xml;base64," + base64(gzip_padded(kPictureHead, padding, kPictureTail, level));
  std::string s = kSvgOpen;
  for (int i = 0; i < count; ++i) s += "<image width=\"10\" height=\"10\" href=\"" + url + "\"/>";
  return s + R"(<rect id="t" x="20" y="30" width="40" height="50"/></svg>)";
}

// Inputs measured as the whole of what a caller does with a document: the parse, the boxes of the
// element `id` and the written document.
struct WholeCallInput {
  std::string name;
  std::string id;
  std::string (*make)();
};

inline const std::vector<WholeCallInput>& whole_call_inputs() {
  static const std::vector<WholeCallInput> inputs = {
      {"pictures_of_spaces", "t", [] { return pictures_of_spaces(100, 200u << 20); }},
      {"long_path_data", "p", [] { return long_path_data(10000000); }},
  };
  return inputs;
}

inline std::vector<CraftedInput> crafted_inputs() {
  return {
      {"clip_chain", bytes_of(clip_chain(20000))},
      {"mask_chain", bytes_of(mask_chain(20000))},
      {"pattern_chain", bytes_of(pattern_chain(20000))},
      {"marker_chain", bytes_of(marker_chain(20000))},
      {"filter_image_chain", bytes_of(filter_image_chain(20000))},
      {"adjacent_sibling_sheet", bytes_of(sibling_sheet(100000, 100000))},
      {"general_sibling_sheet", bytes_of(sibling_sheet(2000, 20000, "~"))},
      {"structural_sheet", bytes_of(structural_sheet(200, 20000, 1000))},
      {"nested_negations", bytes_of(nested_negations(15, 1000))},
      {"nested_gzip_pictures", bytes_of(nested_gzip_pictures(3, 8, 64u << 20))},
      {"dashed_paths", bytes_of(dashed_paths(200, 2000))},
      {"wide_rule", bytes_of(wide_rule(2000, 50000))},
      {"shared_clip", bytes_of(shared_clip(5000, 5000))},
      {"long_text", bytes_of(long_text(1500000))},
      {"marker_on_many_vertices", bytes_of(marker_on_many_vertices(1u << 20, 10000))},
      {"clip_in_many_spaces", bytes_of(content_in_many_spaces("clipPath", "clip-path", 1u << 20, 10000))},
      {"mask_in_many_spaces", bytes_of(content_in_many_spaces("mask", "mask", 1u << 20, 10000))},
      {"dash_offset_at_period_end", bytes_of(dash_offset_at_period_end(1000000, 3000))},
      {"filter_listed_many_times", bytes_of(filter_listed_many_times(100000, 1000))},
      {"pattern_fan_out", bytes_of(pattern_fan_out(30))},
      {"mitred_polyline", bytes_of(mitred_polyline(70000))},
      {"many_attributes", bytes_of(many_attributes(100000))},
      {"attribute_heavy_nesting", bytes_of(attribute_heavy_nesting(1000, 100, 10000))},
      {"long_path_data", bytes_of(long_path_data(10000000))},
      {"copied_attributes", bytes_of(copied_attributes(10000, 3000))},
      {"scatter_plot", bytes_of(scatter_plot(200000))},
  };
}

}  // namespace pictor_test
