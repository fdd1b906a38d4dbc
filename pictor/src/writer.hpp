// The SVG writer: the normalised tree back to SVG text.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "pictor/ffi/runtime.hpp"
#include "pictor/src/tree.hpp"

namespace pictor {

struct WriterOptions {
  enum class Indent { None, Spaces, Tabs };

  std::string id_prefix;
  bool text_as_paths = false;
  unsigned coordinates_precision = 8, transforms_precision = 8;
  char quote = '"';
  Indent indent = Indent::None;
  unsigned indent_spaces = 0;
  Indent attributes_indent = Indent::None;
  unsigned attributes_indent_spaces = 0;
  // Turns a written font-family list into the value to write; absent: the list as it came.
  std::function<std::string(const std::string&)> font_family;
};

// The root start tag comes first, its width and height before `xmlns`; content is written in canvas
// coordinates, every leaf with its absolute transform.
pictor_ffi::GrownText write_svg(const Tree& tree, const WriterOptions& options);

// Shortest round-trip decimal of a 32-bit float, never with an exponent.
std::string shortest_float(float value);

}  // namespace pictor
