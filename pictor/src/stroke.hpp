// The box of a path's stroke: the outline that joins, caps and dashes give it, after a transform.
#pragma once

#include <vector>

#include "pictor/src/budget.hpp"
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
  bool stroke_first = false;  // paint-order puts the stroke under the fill
};

// The stroke's box in canvas coordinates; empty when the stroke paints nothing. The points it
// flattens and the dash pieces it cuts are paid from `budget` when one is given.
Bounds stroke_bounds(const Path& path, const StrokeStyle& style, const Transform& t, ParseBudget* budget = nullptr);

}  // namespace pictor
