// The box of a path's stroke: the outline that joins, caps and dashes give it, after a transform.
#pragma once

#include <vector>

#include "pictor/src/geometry.hpp"

namespace pictor {

enum class LineJoin { Miter, MiterClip, Round, Bevel, Arcs };
enum class LineCap { Butt, Round, Square };

struct StrokeStyle {
  double width = 1;
  LineJoin join = LineJoin::Miter;
  LineCap cap = LineCap::Butt;
  double miter_limit = 4;
  std::vector<double> dashes;  // empty: solid
  double dash_offset = 0;
};

// The stroke's box in canvas coordinates; empty when the stroke paints nothing.
Bounds stroke_bounds(const Path& path, const StrokeStyle& style, const Transform& t);

}  // namespace pictor
