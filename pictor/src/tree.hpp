// The reader's normalised tree: groups, paths, images and texts with their boxes in canvas
// coordinates.
#pragma once

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pictor/src/fonts.hpp"
#include "pictor/src/geometry.hpp"
#include "pictor/src/paint.hpp"
#include "pictor/src/stroke.hpp"

namespace pictor {

// A double as the nearest float, beyond the float range the infinity of its sign.
inline float narrow(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (v > kMax) return std::numeric_limits<float>::infinity();
  if (v < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

struct Box {
  float left = 0, top = 0, right = 0, bottom = 0;

  static Box of(const Bounds& b) {
    if (b.empty()) return {};
    return {narrow(b.left), narrow(b.top), narrow(b.right), narrow(b.bottom)};
  }
  Bounds bounds() const {
    Bounds b;
    b.add(Point{left, top});
    b.add(Point{right, bottom});
    return b;
  }
};

struct Tree;

// How a path is painted: what the paint is, and its opacity.
struct PaintUse {
  PaintValue paint;
  float opacity = 1;
  std::shared_ptr<const struct Node> pattern;  // the content of a pattern paint
};

enum class TextAnchor { Start, Middle, End };
enum class Baseline { Alphabetic, Middle, Central, Hanging, TextTop, TextBottom, Ideographic, Mathematical };

// One stretch of a text element's characters with the style of the element that holds them.
struct TextRun {
  std::string characters;      // UTF-8, white space already collapsed
  std::string font_family;     // the font-family value as written
  std::vector<std::string> families;
  double font_size = 12;
  uint16_t weight = 400;
  uint16_t stretch = 5;
  FontStyle style = FontStyle::Normal;
  bool small_caps = false;     // font-variant
  TextAnchor anchor = TextAnchor::Start;
  double letter_spacing = 0, word_spacing = 0;
  double baseline_shift = 0;   // user units, positive upwards
  Baseline baseline = Baseline::Alphabetic;  // dominant-baseline
  bool underline = false, overline = false, line_through = false;
  bool visible = true;         // visibility, which a tspan may set apart from its text
  std::optional<PaintUse> fill, stroke_paint;
  StrokeStyle stroke_style;
  int path = -1;               // index of the followed path in TextData::paths, or -1
  double start_offset = 0;
};

// A glyph outline or decoration line of laid-out text, in the text element's user space.
struct TextShape {
  Path outline;
  size_t run = 0;
};

struct TextData {
  std::vector<TextRun> runs;
  // Per character (code point) of all runs in order: absolute and relative positions, rotation.
  std::vector<std::optional<double>> x, y;
  std::vector<double> dx, dy, rotate;
  std::vector<Path> paths;  // the paths that textPath runs follow, in the text's user space
  bool rtl = false;         // base direction
  std::optional<double> text_length;  // textLength of the text element
  bool stretch_glyphs = false;        // lengthAdjust="spacingAndGlyphs"
  std::vector<TextShape> shapes;
};

struct Node {
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Releases what the node holds without recursing: reference chains may be as long as the
  // document, and a document may be freed on any thread's stack.
  ~Node();

  enum class Kind { Group, Path, Image, Text };
  Kind kind = Kind::Group;
  std::string id;
  Box object, stroke, layer;  // layer: groups only
  Transform transform;        // absolute: user space of the node to canvas

  // Group
  float opacity = 1;
  std::vector<std::unique_ptr<Node>> children;
  std::shared_ptr<const Node> clip_path;  // root group of the clip path's content
  std::shared_ptr<const Node> mask;
  Box mask_region;  // in canvas coordinates
  std::vector<std::shared_ptr<const Node>> filter_inputs;
  bool has_filter = false;
  // The element's own fill and stroke, for a filter that takes them as inputs (FillPaint, StrokePaint).
  bool filter_paints = false;
  std::optional<PaintUse> filter_fill, filter_stroke;
  std::string blend_mode;  // mix-blend-mode other than normal
  bool isolate = false;    // isolation: isolate
  // A repeated drawing, as of a marker along a path: `placed` is converted once in its own space
  // and drawn once per transform of `placements` (each to the canvas). The node's boxes hold every
  // placement; it carries nothing else.
  std::shared_ptr<const Node> placed;
  std::vector<Transform> placements;

  // Path, image, text
  bool visible = true;
  // shape-, text- or image-rendering, by the kind of node, as the engine numbers the values:
  // 1 optimizeSpeed, 2 crispEdges, 3 geometricPrecision; 1 optimizeSpeed, 2 optimizeLegibility,
  // 3 geometricPrecision; 1 optimizeQuality, 2 optimizeSpeed, 3 smooth, 4 high-quality,
  // 5 crisp-edges, 6 pixelated.
  uint8_t rendering = 0;
  Path path;
  bool even_odd = false, clip_even_odd = false;  // fill-rule and clip-rule
  std::optional<PaintUse> fill, stroke_paint;
  StrokeStyle stroke_style;
  std::shared_ptr<const Tree> embedded;  // image: an SVG picture
  std::string href;                      // image: the data URL
  double x = 0, y = 0, width = 0, height = 0;
  std::string aspect;                    // image: preserveAspectRatio as written
  std::string filter;                    // group: the id of its filter element
  std::vector<std::string> filter_chain; // group: the ids of a list of filters, in order (two or more)
  std::string filter_functions;          // group: a filter given as CSS functions
  TextData text;                         // text
};

inline Node::~Node() {
  std::vector<std::unique_ptr<Node>> owned;
  std::vector<std::shared_ptr<const Node>> shared;
  auto detach = [&](Node& n) {
    for (auto& c : n.children) owned.push_back(std::move(c));
    n.children.clear();
    for (auto* ref : {&n.clip_path, &n.mask, &n.placed})
      if (*ref) shared.push_back(std::move(*ref));
    for (auto& input : n.filter_inputs)
      if (input) shared.push_back(std::move(input));
    n.filter_inputs.clear();
    auto paint = [&](std::optional<PaintUse>& use) {
      if (use && use->pattern) shared.push_back(std::move(use->pattern));
    };
    paint(n.fill);
    paint(n.stroke_paint);
    for (auto& run : n.text.runs) {
      paint(run.fill);
      paint(run.stroke_paint);
    }
  };
  detach(*this);
  while (!owned.empty() || !shared.empty()) {
    if (!owned.empty()) {
      std::unique_ptr<Node> n = std::move(owned.back());
      owned.pop_back();
      detach(*n);
      continue;  // `n` goes with nothing left below it
    }
    std::shared_ptr<const Node> n = std::move(shared.back());
    shared.pop_back();
    // The last owner takes the content apart; the content is never shared across threads while
    // its document is released, so the count cannot grow meanwhile.
    if (n.use_count() == 1) detach(const_cast<Node&>(*n));
  }
}

struct Element;

struct Tree {
  Node root;
  float width = 0, height = 0;
  // Gradients, patterns and filters that the tree refers to by id, copied from the document as the
  // cascade left them, with the servers they link to.
  std::map<std::string, std::shared_ptr<const Element>> servers;
  // The text elements of those copies, laid out in their server's content space (a group holding
  // what the text converted to).
  std::map<const Element*, std::shared_ptr<const Node>> server_text;
};

}  // namespace pictor
