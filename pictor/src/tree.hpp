// The reader's normalised tree: groups, paths, images and texts with their boxes in canvas
// coordinates.
#pragma once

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

struct Box {
  float left = 0, top = 0, right = 0, bottom = 0;

  static Box of(const Bounds& b) {
    if (b.empty()) return {};
    return {static_cast<float>(b.left), static_cast<float>(b.top), static_cast<float>(b.right),
            static_cast<float>(b.bottom)};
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
  TextAnchor anchor = TextAnchor::Start;
  double letter_spacing = 0, word_spacing = 0;
  double baseline_shift = 0;   // user units, positive upwards
  Baseline baseline = Baseline::Alphabetic;  // dominant-baseline
  bool underline = false, overline = false, line_through = false;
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
  std::vector<std::shared_ptr<const Node>> filter_inputs;
  bool has_filter = false;

  // Path, image, text
  bool visible = true;
  Path path;
  bool even_odd = false, clip_even_odd = false;  // fill-rule and clip-rule
  std::optional<PaintUse> fill, stroke_paint;
  StrokeStyle stroke_style;
  std::shared_ptr<const Tree> embedded;  // image: an SVG picture
  std::string href;                      // image: the data URL
  double x = 0, y = 0, width = 0, height = 0;
  std::string aspect;                    // image: preserveAspectRatio as written
  std::string filter;                    // group: the id of its filter element
  std::string filter_functions;          // group: a filter given as CSS functions
  TextData text;                         // text
};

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
