// The reader's normalised tree: groups, paths, images and texts with their boxes in canvas
// coordinates.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// The characters of a text element, as the layout stage will need them.
struct TextRun {
  std::string characters;
  std::vector<std::string> families;
  double font_size = 12;
  uint16_t weight = 400;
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
  std::optional<PaintUse> fill, stroke_paint;
  StrokeStyle stroke_style;
  std::shared_ptr<const Tree> embedded;  // image: an SVG picture
  std::vector<TextRun> runs;             // text
};

struct Tree {
  Node root;
  float width = 0, height = 0;
};

}  // namespace pictor
