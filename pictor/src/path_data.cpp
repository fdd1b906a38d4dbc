#include "pictor/src/path_data.hpp"

#include <algorithm>
#include <cmath>

#include "pictor/src/units.hpp"

namespace pictor {
namespace {

// The path being read, and the box of what it has so far when one is asked for: long path data is
// then measured as it is read rather than read again.
struct PathBeingRead {
  Path path;
  PathBounds* bounds;

  bool empty() const { return path.empty(); }
  void move_to(Point p) {
    path.move_to(p);
    if (bounds) bounds->move(p);
  }
  __attribute__((always_inline)) void line_to(Point p) {
    path.line_to(p);
    if (bounds) bounds->line(p);
  }
  void cubic_to(Point c1, Point c2, Point p) {
    path.cubic_to(c1, c2, p);
    if (bounds) bounds->cubic(c1, c2, p);
  }
  void close() {
    path.close();
    if (bounds) bounds->close();
  }
};

// Appends an elliptical arc, as cubic curves, from `from` to `to`.
void arc_to(PathBeingRead& path, Point from, double rx, double ry, double angle, bool large, bool sweep, Point to) {
  if (from.x == to.x && from.y == to.y) return;
  rx = std::abs(rx);
  ry = std::abs(ry);
  if (rx == 0 || ry == 0) {
    path.line_to(to);
    return;
  }
  double phi = angle * M_PI / 180, cs = std::cos(phi), sn = std::sin(phi);
  double dx = (from.x - to.x) / 2, dy = (from.y - to.y) / 2;
  double x1 = cs * dx + sn * dy, y1 = -sn * dx + cs * dy;
  double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
  if (lambda > 1) {
    double s = std::sqrt(lambda);
    rx *= s;
    ry *= s;
  }
  double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  double coef = den == 0 ? 0 : std::sqrt(std::max(0.0, num / den));
  if (large == sweep) coef = -coef;
  double cx1 = coef * rx * y1 / ry, cy1 = -coef * ry * x1 / rx;
  double cx = cs * cx1 - sn * cy1 + (from.x + to.x) / 2, cy = sn * cx1 + cs * cy1 + (from.y + to.y) / 2;
  auto angle_of = [](double ux, double uy, double vx, double vy) {
    double a = std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    return a;
  };
  double theta1 = angle_of(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
  double dtheta = angle_of((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
  if (!sweep && dtheta > 0) dtheta -= 2 * M_PI;
  if (sweep && dtheta < 0) dtheta += 2 * M_PI;
  int n = static_cast<int>(std::ceil(std::abs(dtheta) / (M_PI / 2) - 1e-9));
  n = std::max(n, 1);
  double step = dtheta / n, k = 4.0 / 3.0 * std::tan(step / 4);
  auto point_at = [&](double t) {
    return Point{cx + cs * (rx * std::cos(t)) - sn * (ry * std::sin(t)), cy + sn * (rx * std::cos(t)) + cs * (ry * std::sin(t))};
  };
  auto deriv_at = [&](double t) {
    return Point{-cs * rx * std::sin(t) - sn * ry * std::cos(t), -sn * rx * std::sin(t) + cs * ry * std::cos(t)};
  };
  double t = theta1;
  Point p0 = from;
  for (int i = 0; i < n; ++i) {
    double t2 = t + step;
    Point p3 = i == n - 1 ? to : point_at(t2);
    Point d0 = deriv_at(t), d3 = deriv_at(t2);
    path.cubic_to({p0.x + k * d0.x, p0.y + k * d0.y}, {p3.x - k * d3.x, p3.y - k * d3.y}, p3);
    p0 = p3;
    t = t2;
  }
}

bool is_command(char c) {
  switch (c | 0x20) {  // the lower case of a letter
    case 'm': case 'z': case 'l': case 'h': case 'v': case 'c': case 's': case 'q': case 't': case 'a':
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    default:
      return false;
  }
}

}  // namespace

Path parse_path_data(std::string_view d, PathBounds* bounds) {
  PathBeingRead path{Path(), bounds};
  // A segment takes four characters at the least but for a close ("L1 2"): the kinds rarely grow,
  // and what is reserved past their end is never touched.
  path.path.segments.reserve(d.size() / 4 + 1, d.size() / 4 + 1);
  // The cursor stays in a local, out of memory, as the data is read a character at a time.
  const char* p = d.data();
  const char* const end = d.data() + d.size();
  Point current{}, start{}, last_control{};
  char previous = 0;
  char command = 0;
  p = skip_spaces(p, end);
  while (p < end) {
    char c = *p;
    if (is_command(c)) {
      command = c;
      ++p;
    } else if (command == 0 || command == 'Z' || command == 'z') {
      break;  // numbers without a command
    } else if (command == 'M') {
      command = 'L';
    } else if (command == 'm') {
      command = 'l';
    }
    if (path.empty() && command != 'M' && command != 'm') break;  // data must begin with a move
    bool rel = command >= 'a';  // a command is an ASCII letter
    char upper = static_cast<char>(command & ~0x20);
    auto num = [&](double& v) __attribute__((always_inline)) {
      const char* after = scan_number(skip_spaces_and_comma(p, end), end, v);
      if (!after) return false;
      p = after;
      return true;
    };
    auto pt = [&](Point& q) __attribute__((always_inline)) {
      double x, y;
      if (!num(x) || !num(y)) return false;
      q = rel ? Point{current.x + x, current.y + y} : Point{x, y};
      return true;
    };
    auto flag = [&](bool& f) {
      p = skip_spaces_and_comma(p, end);
      if (p == end || (*p != '0' && *p != '1')) return false;
      f = *p++ == '1';
      return true;
    };
    bool ok = true;
    switch (upper) {
      case 'Z':
        path.close();
        current = start;
        break;
      case 'M': {
        Point q;
        if (!(ok = pt(q))) break;
        path.move_to(q);
        current = start = q;
        break;
      }
      case 'L': {
        Point q;
        if (!(ok = pt(q))) break;
        path.line_to(q);
        current = q;
        break;
      }
      case 'H': {
        double x;
        if (!(ok = num(x))) break;
        current.x = rel ? current.x + x : x;
        path.line_to(current);
        break;
      }
      case 'V': {
        double y;
        if (!(ok = num(y))) break;
        current.y = rel ? current.y + y : y;
        path.line_to(current);
        break;
      }
      case 'C': {
        Point c1, c2, q;
        if (!(ok = pt(c1) && pt(c2) && pt(q))) break;
        path.cubic_to(c1, c2, q);
        last_control = c2;
        current = q;
        break;
      }
      case 'S': {
        Point c1 = current;
        char prev = static_cast<char>(previous & ~0x20);
        if (prev == 'C' || prev == 'S') c1 = {2 * current.x - last_control.x, 2 * current.y - last_control.y};
        Point c2, q;
        if (!(ok = pt(c2) && pt(q))) break;
        path.cubic_to(c1, c2, q);
        last_control = c2;
        current = q;
        break;
      }
      case 'Q':
      case 'T': {
        Point control = current;
        if (upper == 'Q') {
          if (!(ok = pt(control))) break;
        } else {
          char prev = static_cast<char>(previous & ~0x20);
          if (prev == 'Q' || prev == 'T') control = {2 * current.x - last_control.x, 2 * current.y - last_control.y};
        }
        Point q;
        if (!(ok = pt(q))) break;
        path.cubic_to({current.x + 2.0 / 3 * (control.x - current.x), current.y + 2.0 / 3 * (control.y - current.y)},
                      {q.x + 2.0 / 3 * (control.x - q.x), q.y + 2.0 / 3 * (control.y - q.y)}, q);
        last_control = control;
        current = q;
        break;
      }
      case 'A': {
        double rx, ry, angle;
        bool large, sweep;
        Point q;
        if (!(ok = num(rx) && num(ry) && num(angle) && flag(large) && flag(sweep) && pt(q))) break;
        arc_to(path, current, rx, ry, angle, large, sweep, q);
        current = q;
        break;
      }
    }
    if (!ok) break;
    previous = command;
    p = skip_spaces_and_comma(p, end);
  }
  return std::move(path.path);
}

Path rect_path(double x, double y, double w, double h, double rx, double ry) {
  Path p;
  if (rx <= 0 || ry <= 0) {
    p.move_to({x, y});
    p.line_to({x + w, y});
    p.line_to({x + w, y + h});
    p.line_to({x, y + h});
    p.close();
    return p;
  }
  const double k = 0.5522847498307936;
  double kx = rx * k, ky = ry * k;
  p.move_to({x + rx, y});
  p.line_to({x + w - rx, y});
  p.cubic_to({x + w - rx + kx, y}, {x + w, y + ry - ky}, {x + w, y + ry});
  p.line_to({x + w, y + h - ry});
  p.cubic_to({x + w, y + h - ry + ky}, {x + w - rx + kx, y + h}, {x + w - rx, y + h});
  p.line_to({x + rx, y + h});
  p.cubic_to({x + rx - kx, y + h}, {x, y + h - ry + ky}, {x, y + h - ry});
  p.line_to({x, y + ry});
  p.cubic_to({x, y + ry - ky}, {x + rx - kx, y}, {x + rx, y});
  p.close();
  return p;
}

Path ellipse_path(double cx, double cy, double rx, double ry) {
  const double k = 0.5522847498307936;
  double kx = rx * k, ky = ry * k;
  Path p;
  p.move_to({cx + rx, cy});
  p.cubic_to({cx + rx, cy + ky}, {cx + kx, cy + ry}, {cx, cy + ry});
  p.cubic_to({cx - kx, cy + ry}, {cx - rx, cy + ky}, {cx - rx, cy});
  p.cubic_to({cx - rx, cy - ky}, {cx - kx, cy - ry}, {cx, cy - ry});
  p.cubic_to({cx + kx, cy - ry}, {cx + rx, cy - ky}, {cx + rx, cy});
  p.close();
  return p;
}

Path points_path(std::string_view points, bool close) {
  auto v = parse_number_list(points);
  Path p;
  if (v.size() < 4) return p;
  for (size_t i = 0; i + 1 < v.size(); i += 2) {
    if (i == 0) p.move_to({v[0], v[1]});
    else p.line_to({v[i], v[i + 1]});
  }
  if (close) p.close();
  return p;
}

}  // namespace pictor
