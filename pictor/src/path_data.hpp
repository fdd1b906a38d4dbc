// Path data ("d") and the basic shapes as paths of lines and cubic curves.
#pragma once

#include <string_view>

#include "pictor/src/geometry.hpp"

namespace pictor {

// Reads path data up to its first error, keeping what came before it; with `bounds`, measures
// what it keeps as it reads it.
Path parse_path_data(std::string_view d, PathBounds* bounds = nullptr);

Path rect_path(double x, double y, double w, double h, double rx, double ry);
Path ellipse_path(double cx, double cy, double rx, double ry);
// Points of a polyline or polygon; the path is closed for a polygon.
Path points_path(std::string_view points, bool close);

}  // namespace pictor
