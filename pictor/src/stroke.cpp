#include "pictor/src/stroke.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pictor {
namespace {

struct Vec {
  double x, y;
};

Vec direction(Point a, Point b) {
  double dx = b.x - a.x, dy = b.y - a.y, len = std::sqrt(dx * dx + dy * dy);
  return {dx / len, dy / len};
}

double distance(Point a, Point b) { return std::sqrt((b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y)); }

class OutlineBox {
 public:
  OutlineBox(const Transform& t, double half_width) : t_(t), hw_(half_width) {}

  void point(Point p) { box_.add(t_.apply(p)); }
  void offset(Point p, Vec n, double scale = 1) { point({p.x + n.x * hw_ * scale, p.y + n.y * hw_ * scale}); }
  // A disc of the stroke's half width around p, exactly as the transform maps it.
  void disc(Point p) {
    Point c = t_.apply(p);
    double rx = hw_ * std::hypot(t_.a, t_.c), ry = hw_ * std::hypot(t_.b, t_.d);
    box_.add(Point{c.x - rx, c.y - ry});
    box_.add(Point{c.x + rx, c.y + ry});
  }
  double half_width() const { return hw_; }
  const Bounds& box() const { return box_; }

 private:
  const Transform& t_;
  double hw_;
  Bounds box_;
};

void join(OutlineBox& out, Point p, Vec d1, Vec d2, const StrokeStyle& s) {
  Vec n1{-d1.y, d1.x}, n2{-d2.y, d2.x};
  out.offset(p, n1);
  out.offset(p, n1, -1);
  out.offset(p, n2);
  out.offset(p, n2, -1);
  if (s.join == LineJoin::Round) {
    out.disc(p);
    return;
  }
  if (s.join == LineJoin::Bevel) return;
  double cos_theta = d1.x * d2.x + d1.y * d2.y;  // angle between the segment directions
  if (cos_theta > 1 - 1e-12) return;              // straight on: nothing sticks out
  double cross = d1.x * d2.y - d1.y * d2.x;
  // The outer side is opposite to the turn.
  Vec mid{n1.x + n2.x, n1.y + n2.y};
  double mid_len = std::hypot(mid.x, mid.y);
  if (mid_len < 1e-12) return;  // a full reversal: the miter would be infinite, so it is always cut
  double sign = cross > 0 ? -1 : 1;
  Vec m{sign * mid.x / mid_len, sign * mid.y / mid_len};
  double half_angle_cos = mid_len / 2;  // cos of half the angle between the normals
  double ratio = 1 / half_angle_cos;    // miter length over stroke width
  if (ratio <= s.miter_limit || s.join == LineJoin::Arcs) {
    out.offset(p, m, ratio);
  } else if (s.join == LineJoin::MiterClip) {
    // Cut at the limit: two points on the miter's sides at distance limit*hw from p along m.
    double along = s.miter_limit;
    Vec outer1{sign * n1.x, sign * n1.y}, outer2{sign * n2.x, sign * n2.y};
    for (Vec o : {outer1, outer2}) {
      // Point on the offset line o*hw + t*tangent whose projection on m is `along`.
      Vec tangent{-o.y, o.x};
      double proj_o = o.x * m.x + o.y * m.y, proj_t = tangent.x * m.x + tangent.y * m.y;
      if (std::abs(proj_t) < 1e-12) continue;
      double tt = (along - proj_o) / proj_t;
      out.offset(p, Vec{o.x + tangent.x * tt, o.y + tangent.y * tt});
    }
  }
}

void cap(OutlineBox& out, Point p, Vec d, bool at_start, const StrokeStyle& s) {
  Vec n{-d.y, d.x};
  if (s.cap == LineCap::Round) {
    out.disc(p);
    return;
  }
  out.offset(p, n);
  out.offset(p, n, -1);
  if (s.cap == LineCap::Square) {
    double k = at_start ? -1 : 1;
    Point q{p.x + d.x * out.half_width() * k, p.y + d.y * out.half_width() * k};
    out.offset(q, n);
    out.offset(q, n, -1);
  }
}

// The points without repeats; a point keeps the corner mark of any repeat it stands for.
void without_repeats(const Polyline& line, std::vector<Point>& pts, std::vector<bool>& corners) {
  for (size_t i = 0; i < line.points.size(); ++i) {
    bool corner = i < line.corners.size() ? line.corners[i] : true;
    if (!pts.empty() && distance(line.points[i], pts.back()) <= 1e-9) {
      if (corner) corners.back() = true;
      continue;
    }
    pts.push_back(line.points[i]);
    corners.push_back(corner);
  }
}

// A point inside a flattened curve: the curve runs on smoothly, so only its two sides count.
void smooth(OutlineBox& out, Point p, Vec d1, Vec d2) {
  Vec n1{-d1.y, d1.x}, n2{-d2.y, d2.x};
  out.offset(p, n1);
  out.offset(p, n1, -1);
  out.offset(p, n2);
  out.offset(p, n2, -1);
}

void stroke_polyline(OutlineBox& out, const Polyline& line, const StrokeStyle& s) {
  std::vector<Point> pts;
  std::vector<bool> corners;
  without_repeats(line, pts, corners);
  if (line.closed && pts.size() > 1 && distance(pts.front(), pts.back()) <= 1e-9) {
    pts.pop_back();
    corners.pop_back();
    corners.front() = true;
  }
  if (pts.size() == 1) {
    // A zero-length subpath paints only with round or square caps.
    if (s.cap == LineCap::Round) out.disc(pts[0]);
    if (s.cap == LineCap::Square) cap(out, {pts[0].x - out.half_width(), pts[0].y}, {1, 0}, false, s);
    if (s.cap == LineCap::Square) cap(out, {pts[0].x + out.half_width(), pts[0].y}, {1, 0}, false, s);
    return;
  }
  size_t n = pts.size();
  if (line.closed) {
    for (size_t i = 0; i < n; ++i) {
      Point prev = pts[(i + n - 1) % n], here = pts[i], next = pts[(i + 1) % n];
      if (corners[i]) join(out, here, direction(prev, here), direction(here, next), s);
      else smooth(out, here, direction(prev, here), direction(here, next));
    }
    return;
  }
  cap(out, pts[0], direction(pts[0], pts[1]), true, s);
  for (size_t i = 1; i + 1 < n; ++i) {
    Vec d1 = direction(pts[i - 1], pts[i]), d2 = direction(pts[i], pts[i + 1]);
    if (corners[i]) join(out, pts[i], d1, d2, s);
    else smooth(out, pts[i], d1, d2);
  }
  cap(out, pts[n - 1], direction(pts[n - 2], pts[n - 1]), false, s);
}

// A dash pattern with where every subpath starts in it. The start is found once: the offset may
// lie at the end of a pattern of any length, and every subpath starts there again.
class DashPattern {
 public:
  explicit DashPattern(const StrokeStyle& s) : entries_(s.dashes) {
    if (entries_.size() % 2) entries_.insert(entries_.end(), s.dashes.begin(), s.dashes.end());
    double sum = 0;
    for (double d : entries_) ends_.push_back(sum += d);
    total_ = sum;
    start_ = std::fmod(s.dash_offset, total_);
    if (start_ < 0) start_ += total_;
    double offset = start_;
    while (offset >= entries_[start_index_]) {
      offset -= entries_[start_index_];
      start_index_ = (start_index_ + 1) % entries_.size();
    }
    start_left_ = entries_[start_index_] - offset;
  }

  size_t size() const { return entries_.size(); }
  double operator[](size_t i) const { return entries_[i]; }
  size_t start_index() const { return start_index_; }
  double start_left() const { return start_left_; }

  // The ends of dashes and gaps that a subpath of `length` passes; none where the offset is not a
  // number, which leaves the subpath uncut.
  double ends_within(double length) const {
    double ends = ends_up_to(start_ + length) - ends_up_to(start_);
    return ends >= 0 ? ends : 0;
  }

 private:
  double ends_up_to(double position) const {
    double periods = std::floor(position / total_);
    double rest = position - periods * total_;
    auto within = std::upper_bound(ends_.begin(), ends_.end(), rest) - ends_.begin();
    return periods * double(ends_.size()) + double(within);
  }

  std::vector<double> entries_, ends_;  // ends_[i]: where entry i ends, from the pattern's start
  double total_ = 0, start_ = 0, start_left_ = 0;
  size_t start_index_ = 0;
};

double length_of(const Polyline& line) {
  double length = 0;
  for (size_t i = 1; i < line.points.size(); ++i) length += distance(line.points[i - 1], line.points[i]);
  if (line.closed && line.points.size() > 1) length += distance(line.points.back(), line.points.front());
  return length;
}

// What cutting the polylines builds: a piece at most for every end of a dash or gap passed, and
// the points copied into the pieces.
double dash_units(const std::vector<Polyline>& lines, const DashPattern& pattern) {
  double units = 0;
  for (auto& line : lines)
    units += (pattern.ends_within(length_of(line)) + 1) * double(sizeof(Polyline) + 2 * sizeof(Point)) +
             double(line.points.size() + 1) * sizeof(Point);
  return units;
}

// Cuts the polylines into the dashes of the pattern.
std::vector<Polyline> dashed(const std::vector<Polyline>& lines, const DashPattern& pattern) {
  std::vector<Polyline> out;
  for (auto& line : lines) {
    auto pts = line.points;
    if (line.closed && !pts.empty()) pts.push_back(pts.front());
    size_t index = pattern.start_index();
    double left = pattern.start_left();  // length left in the current dash or gap
    bool on = index % 2 == 0;
    Polyline current;
    if (on) current.points.push_back(pts.front());
    // Dash pieces keep no corner marks: every point of theirs is joined as a corner.
    for (size_t i = 1; i < pts.size(); ++i) {
      Point a = pts[i - 1], b = pts[i];
      double seg = distance(a, b), done = 0;
      while (seg - done > left) {
        done += left;
        Point cut{a.x + (b.x - a.x) * done / seg, a.y + (b.y - a.y) * done / seg};
        if (on) {
          current.points.push_back(cut);
          out.push_back(std::move(current));
          current = Polyline{};
        } else {
          current.points = {cut};
        }
        on = !on;
        index = (index + 1) % pattern.size();
        left = pattern[index];
      }
      left -= seg - done;
      if (on) current.points.push_back(b);
    }
    if (on && current.points.size() > 1) out.push_back(std::move(current));
  }
  return out;
}

// Units beyond what a size_t holds are as good as infinite: the budget refuses them all the same.
size_t units_of(double units) {
  constexpr double kMax = double(std::numeric_limits<size_t>::max() / 2);
  return units < kMax ? static_cast<size_t>(units) : static_cast<size_t>(kMax);
}

}  // namespace

Bounds stroke_bounds(const Path& path, const StrokeStyle& style, const Transform& t, ParseBudget* budget) {
  if (!(style.width > 0)) return {};
  bool solid = style.dashes.empty();
  if (solid && style.join == LineJoin::Round && style.cap == LineCap::Round && path.has_drawing()) {
    // The outline is the path swept by a disc: the path's box grown by the disc as the transform
    // maps it. Exact, and without flattening.
    Bounds b = path_bounds(path, t);
    double hw = style.width / 2, rx = hw * std::hypot(t.a, t.c), ry = hw * std::hypot(t.b, t.d);
    b.left -= rx;
    b.right += rx;
    b.top -= ry;
    b.bottom += ry;
    return b;
  }
  double scale = std::max(std::hypot(t.a, t.b), std::hypot(t.c, t.d));
  double tolerance = 0.02 / std::max(scale, 1e-9);  // the chord error, in canvas units
  // Paid before the work, by the points it makes: each is kept by the flattening and once more
  // without its repeats.
  if (budget) budget->spend(units_of(double(flattened_points(path, tolerance)) * 2 * (sizeof(Point) + 1)));
  auto lines = flatten(path, tolerance);
  bool dashes_paint = false;
  double total = 0;
  for (double d : style.dashes) total += d;
  if (!style.dashes.empty() && total > 0) dashes_paint = true;
  if (dashes_paint) {
    // A pattern far finer than the path paints nearly all of it: the solid box stands in, so that
    // the work stays bounded whatever the pattern.
    double length = 0;
    for (auto& line : lines)
      for (size_t i = 1; i < line.points.size(); ++i) length += distance(line.points[i - 1], line.points[i]);
    if (length / total <= 10000) {
      DashPattern pattern(style);
      if (budget) budget->spend(units_of(dash_units(lines, pattern)));
      lines = dashed(lines, pattern);
    }
  }
  OutlineBox out(t, style.width / 2);
  for (auto& line : lines) stroke_polyline(out, line, style);
  return out.box();
}

}  // namespace pictor
