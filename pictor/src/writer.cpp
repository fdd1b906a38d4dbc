#include "pictor/src/writer.hpp"

#include <array>
#include <charconv>
#include <map>
#include <cmath>
#include <set>
#include <tuple>
#include <utility>

#include "pictor/src/document.hpp"
#include "pictor/src/units.hpp"

namespace pictor {

std::string shortest_float(float value) {
  if (value == 0) return "0";
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

namespace {

// The most characters `put_fixed` writes: the digits of the largest double, a sign, a point and 255
// decimals.
constexpr size_t kMaxFixed = 330 + 256;

// Writes `v` at `at` with at most `precision` decimals, trailing zeros dropped; "0" for what is not
// finite. Returns the end of what it wrote.
char* put_decimal(char* at, double v, unsigned precision) {
  if (!std::isfinite(v)) {
    *at = '0';
    return at + 1;
  }
  char* end = std::to_chars(at, at + kMaxFixed, v, std::chars_format::fixed, int(precision)).ptr;
  if (precision > 0) {  // then there is a point
    while (end[-1] == '0') --end;
    if (end[-1] == '.') --end;
  }
  if (end - at == 2 && at[0] == '-' && at[1] == '0') {
    *at = '0';
    return at + 1;
  }
  return end;
}

// As put_decimal, with whole numbers (the most common coordinates) written inline, far cheaper.
__attribute__((always_inline)) inline char* put_fixed(char* at, double v, unsigned precision) {
  if (!(v > -0x1p53 && v < 0x1p53)) return put_decimal(at, v, precision);
  auto whole = static_cast<int64_t>(v);
  if (static_cast<double>(whole) != v) return put_decimal(at, v, precision);
  if (whole >= 0 && whole < 10) {
    *at = static_cast<char>('0' + whole);
    return at + 1;
  }
  return std::to_chars(at, at + kMaxFixed, whole).ptr;
}

// Appends `v` with at most `precision` decimals, trailing zeros dropped; "0" for what is not finite.
void append_fixed(auto& out, double v, unsigned precision) {
  char buf[kMaxFixed];
  out.append(buf, size_t(put_fixed(buf, v, precision) - buf));
}

std::string fixed(double v, unsigned precision) {
  std::string s;
  append_fixed(s, v, precision);
  return s;
}

bool is_identity(const Transform& t) { return t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.e == 0 && t.f == 0; }

std::string color_text(const Color& c) {
  static const char* hex = "0123456789abcdef";
  std::string s = "#";
  for (double v : {c.r, c.g, c.b}) {
    int n = int(std::lround(std::clamp(v, 0.0, 255.0)));
    s += hex[n >> 4];
    s += hex[n & 15];
  }
  return s;
}

class Writer {
 public:
  Writer(const Tree& tree, const WriterOptions& o) : tree_(tree), o_(o) {
    collect_ids(tree.root);
    std::vector<std::string> drawn_too;  // copies of elements that the picture draws as well
    for (auto& [id, e] : tree_.servers)
      if (!used_.insert(id).second) drawn_too.push_back(id);
    for (auto& id : drawn_too) renamed_copies_[id] = fresh_id((id + "-copy-").c_str());
  }

  // The body is written where the caller gets it: it grows without being copied, and takes the
  // head in front of it in place.
  pictor_ffi::GrownText run() {
    pictor_ffi::GrownText body;
    const Node& root = tree_.root;
    if (root.opacity != 1 || root.clip_path || root.mask || root.has_filter) {
      group(body, root, 1);  // what the root svg element itself applies
    } else {
      children(body, tree_.root, 1);
    }
    std::string servers;
    for (auto& [id, element] : tree_.servers) write_server(servers, id, *element);
    defs_ = servers + defs_;
    std::string head = "<svg";
    attr(head, "width", shortest_float(tree_.width), 0);
    attr(head, "height", shortest_float(tree_.height), 0);
    attr(head, "xmlns", "http://www.w3.org/2000/svg", 0);
    head += '>';
    if (!defs_.empty()) {
      open(head, "defs", 1);
      head += '>';
      head += defs_;
      close(head, "defs", 1);
    }
    body.prepend(head);
    close(body, "svg", 0);
    return body;
  }

 private:
  // ---- markup -------------------------------------------------------------------------------

  void newline(auto& s, int depth) {
    if (o_.indent == WriterOptions::Indent::None || inline_ > 0) return;
    s += '\n';
    s.append(o_.indent == WriterOptions::Indent::Tabs ? size_t(depth) : size_t(depth) * o_.indent_spaces,
             o_.indent == WriterOptions::Indent::Tabs ? '\t' : ' ');
  }

  void open(auto& s, const char* tag, int depth) {
    if (!s.empty() || depth > 0) newline(s, depth);
    s += '<';
    s += tag;
  }

  void close(auto& s, const char* tag, int depth) {
    newline(s, depth);
    s += "</";
    s += tag;
    s += '>';
  }

  void escape(auto& s, std::string_view v, bool attribute) {
    size_t plain = 0;  // where the characters not yet copied begin
    for (size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      const char* entity = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : nullptr;
      if (attribute && c == o_.quote) entity = c == '"' ? "&quot;" : "&apos;";
      if (!entity) continue;
      s.append(v.substr(plain, i - plain));
      s += entity;
      plain = i + 1;
    }
    s.append(v.substr(plain));
  }

  void attr(auto& s, std::string_view name, std::string_view value, int depth) {
    attr_name(s, name, depth);
    escape(s, value, true);
    s += o_.quote;
  }

  // The separator, the name, "=" and the opening quote of an attribute.
  void attr_name(auto& s, std::string_view name, int depth) {
    if (o_.attributes_indent == WriterOptions::Indent::None || inline_ > 0) {
      s += ' ';
    } else {
      s += '\n';
      if (o_.indent != WriterOptions::Indent::None)
        s.append(o_.indent == WriterOptions::Indent::Tabs ? size_t(depth) : size_t(depth) * o_.indent_spaces,
                 o_.indent == WriterOptions::Indent::Tabs ? '\t' : ' ');
      s.append(o_.attributes_indent == WriterOptions::Indent::Tabs ? 1 : o_.attributes_indent_spaces,
               o_.attributes_indent == WriterOptions::Indent::Tabs ? '\t' : ' ');
    }
    s += name;
    s += '=';
    s += o_.quote;
  }

  // Path data has nothing to escape: it is written straight into the text.
  void path_attr(auto& s, const Path& p, int depth) {
    attr_name(s, "d", depth);
    append_path_data(s, p);
    s += o_.quote;
  }

  std::string num(double v) { return fixed(v, o_.coordinates_precision); }

  std::string ref(const std::string& id) { return "url(#" + o_.id_prefix + id + ")"; }

  // ---- ids ----------------------------------------------------------------------------------

  void collect_ids(const Node& n) {
    if (!n.id.empty()) used_.insert(n.id);
    for (auto& c : n.children) collect_ids(*c);
  }

  std::string fresh_id(const char* stem) {
    for (;;) {
      std::string id = std::string(stem) + std::to_string(++counter_);
      if (used_.insert(id).second) return id;
    }
  }

  void id_attr(auto& s, const std::string& id, int depth) {
    if (!id.empty()) attr(s, "id", o_.id_prefix + id, depth);
  }

  // ---- nodes --------------------------------------------------------------------------------

  void children(auto& s, const Node& group, int depth) {
    for (auto& c : group.children) node(s, *c, depth);
  }

  void node(auto& s, const Node& n, int depth) {
    if (n.placed) return placements(s, n, depth);
    switch (n.kind) {
      case Node::Kind::Group: group(s, n, depth); break;
      case Node::Kind::Path: path(s, n, depth); break;
      case Node::Kind::Image: image(s, n, depth); break;
      case Node::Kind::Text: o_.text_as_paths ? text_paths(s, n, depth) : text(s, n, depth); break;
    }
  }

  // Each placement is written in full, its leaves carrying their transforms to the canvas.
  void placements(auto& s, const Node& n, int depth) {
    Transform outer = base_;
    for (auto& t : n.placements) {
      base_ = outer * t;
      node(s, *n.placed, depth);
    }
    base_ = outer;
  }

  void group(auto& s, const Node& n, int depth) {
    // A clip path takes shapes, not groups, and their geometry alone: opacity, masks and filters do
    // not apply there.
    if (clip_content_ > 0 && !n.clip_path) return children(s, n, depth);
    bool server_filter = !n.filter.empty() && tree_.servers.count(n.filter);
    std::string filter_value = server_filter ? ref(n.filter) : std::string();
    if (server_filter && !n.filter_chain.empty()) {
      filter_value.clear();
      for (auto& id : n.filter_chain) filter_value += (filter_value.empty() ? "" : " ") + ref(id);
    }
    if (!server_filter) filter_value = n.filter_functions;
    if (const Node* shape = lone_filtered_shape(n, filter_value)) return path(s, *shape, depth, &n, filter_value);
    open(s, "g", depth);
    id_attr(s, n.id, depth);
    // A filter works in the user space of its element: the group keeps its transform, and what is
    // inside is written relative to it.
    Transform outer = base_;
    bool placed = (server_filter || !n.filter_functions.empty()) && n.transform.is_invertible() && !is_identity(n.transform);
    if (placed) {
      transform_attr(s, n.transform, depth);
      base_ = inverse(n.transform);
    }
    if (n.opacity != 1) attr(s, "opacity", num(n.opacity), depth);
    // Neither is a presentation attribute: renderers take them from a style only.
    std::string style;
    if (!n.blend_mode.empty()) style = "mix-blend-mode:" + n.blend_mode;
    if (n.isolate) style += style.empty() ? "isolation:isolate" : ";isolation:isolate";
    if (!style.empty()) attr(s, "style", style, depth);
    if (n.clip_path) attr(s, "clip-path", ref(clip_def(*n.clip_path)), depth);
    if (n.mask) attr(s, "mask", ref(mask_def(*n.mask, n.mask_region)), depth);
    if (!filter_value.empty()) attr(s, "filter", filter_value, depth);
    bool paints = server_filter && n.filter_paints;
    if (paints) paint_attrs(s, n.filter_fill, n.filter_stroke, StrokeStyle{}, depth);
    s += '>';
    // What the group holds must not inherit the paints it carries for its filter.
    if (paints) ++paint_holders_;
    children(s, n, depth + 1);
    if (paints) --paint_holders_;
    close(s, "g", depth);
    base_ = outer;
  }

  // A shape whose group holds nothing but its filter is written as the one element it was read
  // from: renderers round a group's filter region apart from a shape's.
  static const Node* lone_filtered_shape(const Node& n, const std::string& filter_value) {
    if (filter_value.empty() || n.children.size() != 1 || n.children[0]->kind != Node::Kind::Path) return nullptr;
    const Node& shape = *n.children[0];
    const Transform &g = n.transform, &p = shape.transform;
    bool same_space = g.a == p.a && g.b == p.b && g.c == p.c && g.d == p.d && g.e == p.e && g.f == p.f;
    bool effects = n.opacity != 1 || n.clip_path || n.mask || !n.blend_mode.empty() || n.isolate || n.filter_paints;
    return same_space && !effects && (n.id.empty() || shape.id.empty()) ? &shape : nullptr;
  }

  static Transform inverse(const Transform& t) {
    double det = t.a * t.d - t.b * t.c;
    return {t.d / det, -t.b / det, -t.c / det, t.a / det, (t.c * t.f - t.d * t.e) / det, (t.b * t.e - t.a * t.f) / det};
  }

  std::array<double, 6> base_key() const { return {base_.a, base_.b, base_.c, base_.d, base_.e, base_.f}; }

  // A content that many elements use is defined once: the output grows with the tree, not with
  // the number of users.
  std::string clip_def(const Node& content) {
    auto [known, fresh] = clip_ids_.try_emplace({&content, base_key()});
    if (!fresh) return known->second;
    std::string id = fresh_id("clip-path-"), def;
    known->second = id;
    open(def, "clipPath", 2);
    attr(def, "id", o_.id_prefix + id, 2);
    attr(def, "clipPathUnits", "userSpaceOnUse", 2);
    if (content.clip_path) attr(def, "clip-path", ref(clip_def(*content.clip_path)), 2);
    def += '>';
    ++clip_content_;
    children(def, content, 3);
    --clip_content_;
    close(def, "clipPath", 2);
    defs_ += def;
    return id;
  }

  std::string mask_def(const Node& content, const Box& region) {
    int clip_content = std::exchange(clip_content_, 0);  // a mask's content keeps its groups
    std::string id = mask_def_of(content, region);
    clip_content_ = clip_content;
    return id;
  }

  std::string mask_def_of(const Node& content, const Box& region) {
    auto [known, fresh] = mask_ids_.try_emplace({&content, base_key(), {region.left, region.top, region.right, region.bottom}});
    if (!fresh) return known->second;
    std::string id = fresh_id("mask-"), def;
    known->second = id;
    open(def, "mask", 2);
    attr(def, "id", o_.id_prefix + id, 2);
    attr(def, "maskUnits", "userSpaceOnUse", 2);
    Bounds area = rect_bounds(region.left, region.top, double(region.right) - region.left, double(region.bottom) - region.top, base_);
    attr(def, "x", num(area.left), 2);
    attr(def, "y", num(area.top), 2);
    attr(def, "width", num(area.right - area.left), 2);
    attr(def, "height", num(area.bottom - area.top), 2);
    def += '>';
    if (content.mask) {
      // A mask of the mask: its content in a masked group.
      open(def, "g", 3);
      attr(def, "mask", ref(mask_def(*content.mask, region)), 3);
      def += '>';
      children(def, content, 4);
      close(def, "g", 3);
    } else {
      children(def, content, 3);
    }
    close(def, "mask", 2);
    defs_ += def;
    return id;
  }

  // A rendering hint by its number (from 1) among `names`; an empty name is the value that needs no
  // attribute, as renderers draw it by default.
  void rendering_attr(auto& s, const char* name, uint8_t value, std::initializer_list<const char*> names, int depth) {
    if (value == 0 || value > names.size()) return;
    const char* text = names.begin()[value - 1];
    if (*text) attr(s, name, text, depth);
  }

  // `t` maps to the canvas; it is written relative to the filtered group around it, if any.
  void transform_attr(auto& s, const Transform& canvas, int depth) {
    Transform t = base_ * canvas;
    if (is_identity(t)) return;
    unsigned p = o_.transforms_precision;
    attr(s, "transform",
         "matrix(" + fixed(t.a, p) + " " + fixed(t.b, p) + " " + fixed(t.c, p) + " " + fixed(t.d, p) + " " + fixed(t.e, p) + " " +
             fixed(t.f, p) + ")",
         depth);
  }

  void append_path_data(auto& d, const Path& p) {
    // Each segment goes into a buffer first, which goes into the text when it is nearly full.
    constexpr size_t kMaxSegment = 3 + 3 * (2 * kMaxFixed + 2);
    char buf[8 * kMaxSegment];
    char* at = buf;
    bool first = true;
    auto pt = [&](Point q) __attribute__((always_inline)) {
      at = put_fixed(at, q.x, o_.coordinates_precision);
      *at++ = ' ';
      at = put_fixed(at, q.y, o_.coordinates_precision);
    };
    p.segments.for_each([&](const Segment& seg) __attribute__((always_inline)) {
      if (at > buf + sizeof buf - kMaxSegment) {
        d.append(buf, size_t(at - buf));
        at = buf;
      }
      if (!first) *at++ = ' ';
      first = false;
      switch (seg.kind) {
        case Segment::Kind::Move: *at++ = 'M'; *at++ = ' '; pt(seg.p[0]); break;
        case Segment::Kind::Line: *at++ = 'L'; *at++ = ' '; pt(seg.p[0]); break;
        case Segment::Kind::Cubic:
          *at++ = 'C';
          *at++ = ' ';
          pt(seg.p[0]);
          *at++ = ' ';
          pt(seg.p[1]);
          *at++ = ' ';
          pt(seg.p[2]);
          break;
        case Segment::Kind::Close: *at++ = 'Z'; break;
      }
    });
    d.append(buf, size_t(at - buf));
  }

  // A renderer paints the fallback where the server draws nothing (a pattern of no size, say).
  std::string server_paint(const PaintValue& v) {
    std::string text = ref(v.reference);
    if (!v.has_fallback) return text;
    if (v.fallback_kind == PaintValue::Kind::Color) return text + " " + color_text(v.fallback_color);
    return text + " none";
  }

  void paint_attrs(auto& s, const std::optional<PaintUse>& fill, const std::optional<PaintUse>& stroke,
                   const StrokeStyle& style, int depth) {
    auto paint = [&](const char* name, const char* opacity, const std::optional<PaintUse>& use) {
      if (!use) {
        attr(s, name, "none", depth);
        return;
      }
      const PaintValue& v = use->paint;
      if (v.kind == PaintValue::Kind::Color) attr(s, name, color_text(v.color), depth);
      else if (v.kind == PaintValue::Kind::Reference && tree_.servers.count(v.reference)) attr(s, name, server_paint(v), depth);
      else attr(s, name, "none", depth);
      if (use->opacity != 1 || paint_holders_ > 0) attr(s, opacity, num(use->opacity), depth);
    };
    paint("fill", "fill-opacity", fill);
    if (!stroke && paint_holders_ > 0) attr(s, "stroke", "none", depth);
    if (!stroke) return;
    paint("stroke", "stroke-opacity", stroke);
    if (style.width != 1) attr(s, "stroke-width", num(style.width), depth);
    static const char* joins[] = {"miter", "miter-clip", "round", "bevel", "arcs"};
    static const char* caps[] = {"butt", "round", "square"};
    if (style.join != LineJoin::Miter) attr(s, "stroke-linejoin", joins[int(style.join)], depth);
    if (style.cap != LineCap::Butt) attr(s, "stroke-linecap", caps[int(style.cap)], depth);
    if (style.miter_limit != 4) attr(s, "stroke-miterlimit", num(style.miter_limit), depth);
    if (style.stroke_first) attr(s, "paint-order", "stroke", depth);
    if (!style.dashes.empty()) {
      std::string dashes;
      for (double d : style.dashes) dashes += (dashes.empty() ? "" : " ") + num(d);
      attr(s, "stroke-dasharray", dashes, depth);
      if (style.dash_offset != 0) attr(s, "stroke-dashoffset", num(style.dash_offset), depth);
    }
  }

  // `filtered`: the group of a lone filtered shape (lone_filtered_shape), written as the shape's own.
  void path(auto& s, const Node& n, int depth, const Node* filtered = nullptr, const std::string& filter = {}) {
    open(s, "path", depth);
    id_attr(s, filtered && n.id.empty() ? filtered->id : n.id, depth);
    path_attr(s, n.path, depth);
    transform_attr(s, n.transform, depth);
    if (filtered) attr(s, "filter", filter, depth);
    paint_attrs(s, n.fill, n.stroke_paint, n.stroke_style, depth);
    if (n.even_odd) attr(s, "fill-rule", "evenodd", depth);
    if (n.clip_even_odd) attr(s, "clip-rule", "evenodd", depth);
    if (!n.visible) attr(s, "visibility", "hidden", depth);
    rendering_attr(s, "shape-rendering", n.rendering, {"optimizeSpeed", "crispEdges"}, depth);
    s += "/>";
  }

  void image(auto& s, const Node& n, int depth) {
    open(s, "image", depth);
    id_attr(s, n.id, depth);
    attr(s, "x", num(n.x), depth);
    attr(s, "y", num(n.y), depth);
    attr(s, "width", num(n.width), depth);
    attr(s, "height", num(n.height), depth);
    if (!n.aspect.empty()) attr(s, "preserveAspectRatio", n.aspect, depth);
    transform_attr(s, n.transform, depth);
    if (!n.visible) attr(s, "visibility", "hidden", depth);
    rendering_attr(s, "image-rendering", n.rendering, {"", "optimizeSpeed", "smooth", "high-quality", "crisp-edges", "pixelated"}, depth);
    attr(s, "href", n.href, depth);
    s += "/>";
  }

  // ---- text ---------------------------------------------------------------------------------

  void text_paths(auto& s, const Node& n, int depth) {
    open(s, "g", depth);
    id_attr(s, n.id, depth);
    if (!n.visible) attr(s, "visibility", "hidden", depth);
    rendering_attr(s, "shape-rendering", n.rendering, {"optimizeSpeed"}, depth);  // the glyphs are shapes now
    s += '>';
    const auto& shapes = n.text.shapes;
    for (size_t i = 0; i < shapes.size();) {
      Path joined;
      size_t j = i;
      for (; j < shapes.size() && shapes[j].run == shapes[i].run; ++j)
        joined.segments.insert(joined.segments.end(), shapes[j].outline.segments.begin(), shapes[j].outline.segments.end());
      const TextRun& run = n.text.runs[shapes[i].run];
      open(s, "path", depth + 1);
      path_attr(s, joined, depth + 1);
      transform_attr(s, n.transform, depth + 1);
      if (run.visible != n.visible) attr(s, "visibility", run.visible ? "visible" : "hidden", depth + 1);
      paint_attrs(s, run.fill, run.stroke_paint, run.stroke_style, depth + 1);
      s += "/>";
      i = j;
    }
    close(s, "g", depth);
  }

  void run_attrs(auto& s, const TextRun& run) {
    if (!run.font_family.empty()) attr(s, "font-family", o_.font_family ? o_.font_family(run.font_family) : run.font_family, 0);
    attr(s, "font-size", num(run.font_size), 0);
    if (run.weight != 400) attr(s, "font-weight", std::to_string(run.weight), 0);
    if (run.style != FontStyle::Normal) attr(s, "font-style", run.style == FontStyle::Italic ? "italic" : "oblique", 0);
    static const char* stretches[] = {"ultra-condensed", "extra-condensed", "condensed", "semi-condensed", "normal",
                                      "semi-expanded",   "expanded",        "extra-expanded", "ultra-expanded"};
    if (run.stretch != 5 && run.stretch >= 1 && run.stretch <= 9) attr(s, "font-stretch", stretches[run.stretch - 1], 0);
    if (run.small_caps) attr(s, "font-variant", "small-caps", 0);
    static const char* anchors[] = {"start", "middle", "end"};
    if (run.anchor != text_anchor_) attr(s, "text-anchor", anchors[int(run.anchor)], 0);
    if (run.letter_spacing != 0) attr(s, "letter-spacing", num(run.letter_spacing), 0);
    if (run.word_spacing != 0) attr(s, "word-spacing", num(run.word_spacing), 0);
    if (run.baseline_shift != 0) attr(s, "baseline-shift", num(run.baseline_shift), 0);
    static const char* baselines[] = {"alphabetic", "middle", "central", "hanging", "text-top", "text-bottom", "ideographic",
                                      "mathematical"};
    if (run.baseline != Baseline::Alphabetic) attr(s, "dominant-baseline", baselines[int(run.baseline)], 0);
    std::string decoration;
    if (run.underline) decoration += "underline";
    if (run.overline) decoration += decoration.empty() ? "overline" : " overline";
    if (run.line_through) decoration += decoration.empty() ? "line-through" : " line-through";
    if (!decoration.empty()) attr(s, "text-decoration", decoration, 0);
    paint_attrs(s, run.fill, run.stroke_paint, run.stroke_style, 0);
  }

  void text(auto& s, const Node& n, int depth) {
    const TextData& t = n.text;
    open(s, "text", depth);
    id_attr(s, n.id, depth);
    transform_attr(s, n.transform, depth);
    attr(s, "xml:space", "preserve", depth);
    if (t.rtl) attr(s, "direction", "rtl", depth);
    rendering_attr(s, "text-rendering", n.rendering, {"optimizeSpeed", "", "geometricPrecision"}, depth);
    if (t.text_length) attr(s, "textLength", num(*t.text_length), depth);
    if (t.stretch_glyphs) attr(s, "lengthAdjust", "spacingAndGlyphs", depth);
    if (!n.visible) attr(s, "visibility", "hidden", depth);
    // A chunk takes the anchor of its first character; renderers read that of the first chunk from
    // the text element when the first piece has no position of its own.
    if (!t.runs.empty() && t.runs.front().anchor != TextAnchor::Start)
      attr(s, "text-anchor", t.runs.front().anchor == TextAnchor::Middle ? "middle" : "end", depth);
    text_anchor_ = t.runs.empty() ? TextAnchor::Start : t.runs.front().anchor;  // what the tspans inherit
    s += '>';
    ++inline_;
    size_t ci = 0;
    for (size_t r = 0; r < t.runs.size();) {
      int path = t.runs[r].path;
      if (path >= 0) {
        std::string id = fresh_id("text-path-"), def;
        open(def, "path", 2);
        attr(def, "id", o_.id_prefix + id, 2);
        path_attr(def, t.paths[size_t(path)], 2);
        def += "/>";
        defs_ += def;
        s += "<textPath";
        attr(s, "href", "#" + o_.id_prefix + id, 0);
        if (t.runs[r].start_offset != 0) attr(s, "startOffset", num(t.runs[r].start_offset), 0);
        s += '>';
        for (; r < t.runs.size() && t.runs[r].path == path; ++r) run_pieces(s, t, r, ci, n.visible);
        s += "</textPath>";
      } else {
        run_pieces(s, t, r, ci, n.visible);
        ++r;
      }
    }
    --inline_;
    text_anchor_ = TextAnchor::Start;
    s += "</text>";
  }

  // A run as tspans: a new one wherever a character has a position of its own or a new rotation.
  void run_pieces(auto& s, const TextData& t, size_t r, size_t& ci, bool visible) {
    const std::string& chars = t.runs[r].characters;
    auto at = [](auto& v, size_t i, auto fallback) { return i < v.size() ? v[i] : fallback; };
    size_t i = 0;
    double rotation = 0;
    while (i < chars.size()) {
      s += "<tspan";
      if (auto x = at(t.x, ci, std::optional<double>())) attr(s, "x", num(*x), 0);
      if (auto y = at(t.y, ci, std::optional<double>())) attr(s, "y", num(*y), 0);
      if (double dx = at(t.dx, ci, 0.0)) attr(s, "dx", num(dx), 0);
      if (double dy = at(t.dy, ci, 0.0)) attr(s, "dy", num(dy), 0);
      rotation = at(t.rotate, ci, 0.0);
      if (rotation != 0) attr(s, "rotate", num(rotation), 0);
      run_attrs(s, t.runs[r]);
      if (t.runs[r].visible != visible) attr(s, "visibility", t.runs[r].visible ? "visible" : "hidden", 0);
      s += '>';
      // This piece's characters: up to the next one that needs a piece of its own.
      size_t start = i;
      do {
        i += utf8_length(chars, i);
        ++ci;
      } while (i < chars.size() && !at(t.x, ci, std::optional<double>()) && !at(t.y, ci, std::optional<double>()) &&
               at(t.dx, ci, 0.0) == 0 && at(t.dy, ci, 0.0) == 0 && at(t.rotate, ci, 0.0) == rotation);
      escape(s, std::string_view(chars).substr(start, i - start), false);
      s += "</tspan>";
    }
  }

  static size_t utf8_length(const std::string& s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return std::min(n, s.size() - i);
  }

  // ---- copied elements (paint servers, filters) ---------------------------------------------

  // A copy whose id an element of the picture keeps is written under a fresh id, without the ids of
  // what it holds.
  void write_server(auto& s, const std::string& id, const Element& e) {
    auto renamed = renamed_copies_.find(id);
    if (renamed == renamed_copies_.end()) return write_element(s, e, 2);
    ++in_copy_;
    write_element(s, e, 2, &renamed->second);
    --in_copy_;
  }

  std::string prefixed_references(const std::string& name, const std::string& value) {
    if (name == "href" && !renamed_copies_.empty() && !value.empty() && value[0] == '#')
      if (auto renamed = renamed_copies_.find(value.substr(1)); renamed != renamed_copies_.end())
        return "#" + o_.id_prefix + renamed->second;
    if (o_.id_prefix.empty()) return value;
    if (name == "id") return o_.id_prefix + value;
    if (name == "href" && !value.empty() && value[0] == '#') return "#" + o_.id_prefix + value.substr(1);
    std::string out;
    size_t pos = 0;
    for (;;) {
      size_t found = value.find("url(#", pos);
      if (found == std::string::npos) break;
      out.append(value, pos, found + 5 - pos);
      out += o_.id_prefix;
      pos = found + 5;
    }
    out.append(value, pos);
    return out;
  }

  void write_element(auto& s, const Element& e, int depth, const std::string* own_id = nullptr) {
    if (e.is_text()) {
      escape(s, e.text, false);
      return;
    }
    if (e.tag == "use") {
      use_copy(s, e, depth);
      return;
    }
    if (e.tag == "text" && o_.text_as_paths) {
      if (auto it = tree_.server_text.find(&e); it != tree_.server_text.end()) children(s, *it->second, depth);
      return;
    }
    open(s, e.tag.c_str(), depth);
    for (auto& [k, v] : e.attributes) {
      if (own_id && k == "id") attr(s, k, o_.id_prefix + *own_id, depth);
      if (in_copy_ && k == "id") continue;
      if (k == "font-family" && o_.font_family) attr(s, k, o_.font_family(v), depth);
      else attr(s, k, prefixed_references(k, v), depth);
    }
    bool has_children = false;
    for (auto& c : e.children)
      if (e.tag != "use" && (!c->is_text() || !trim(c->text).empty())) has_children = true;
    if (!has_children) {
      s += "/>";
      return;
    }
    s += '>';
    for (auto& c : e.children) write_element(s, *c, depth + 1);
    close(s, e.tag.c_str(), depth);
  }

  // A use inside a copied element holds its copy: written as a group placed where the use puts it.
  void use_copy(auto& s, const Element& e, int depth) {
    open(s, "g", depth);
    std::string placement;
    for (auto& [k, v] : e.attributes) {
      if (k == "href" || k == "x" || k == "y" || k == "width" || k == "height" || k == "transform") continue;
      attr(s, k, prefixed_references(k, v), depth);
    }
    if (auto* t = e.find("transform")) placement = *t + " ";
    auto* x = e.find("x");
    auto* y = e.find("y");
    placement += "translate(" + std::string(x ? trim(*x) : "0") + " " + std::string(y ? trim(*y) : "0") + ")";
    attr(s, "transform", placement, depth);
    s += '>';
    ++in_copy_;  // the copied element keeps its id where it stands itself
    for (auto& c : e.children)
      if (!c->is_text()) write_element(s, *c, depth + 1);
    --in_copy_;
    close(s, "g", depth);
  }

  const Tree& tree_;
  const WriterOptions& o_;
  std::string defs_;
  std::set<std::string> used_;
  int counter_ = 0;
  Transform base_;  // canvas to the user space of the filtered group being written
  int paint_holders_ = 0;
  int clip_content_ = 0;  // clip paths being written
  TextAnchor text_anchor_ = TextAnchor::Start;  // the anchor the text being written gives its tspans  // groups being written that carry a fill or stroke for their filter
  std::map<std::pair<const Node*, std::array<double, 6>>, std::string> clip_ids_;
  std::map<std::tuple<const Node*, std::array<double, 6>, std::array<float, 4>>, std::string> mask_ids_;
  int inline_ = 0;  // inside a text element, where white space is content
  int in_copy_ = 0;  // inside the copy that a use holds
  std::map<std::string, std::string> renamed_copies_;  // copied element's id -> the id its copy takes
};

}  // namespace

pictor_ffi::GrownText write_svg(const Tree& tree, const WriterOptions& options) { return Writer(tree, options).run(); }

}  // namespace pictor
