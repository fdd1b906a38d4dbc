// Points, affine transforms, paths of lines and cubic curves, and their boxes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace pictor {

struct Point {
  double x = 0, y = 0;
};

// x' = a*x + c*y + e, y' = b*x + d*y + f
struct Transform {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;

  static Transform translate(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
  static Transform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static Transform rotate(double degrees);
  static Transform skew_x(double degrees) { return {1, 0, std::tan(degrees * M_PI / 180), 1, 0, 0}; }
  static Transform skew_y(double degrees) { return {1, std::tan(degrees * M_PI / 180), 0, 1, 0, 0}; }

  // this, then applied after `inner`: (this * inner)(p) = this(inner(p))
  Transform operator*(const Transform& inner) const;
  Point apply(Point p) const { return {a * p.x + c * p.y + e, b * p.x + d * p.y + f}; }
  bool is_finite() const;
  bool is_invertible() const { return std::abs(a * d - b * c) > 1e-12 && is_finite(); }
};

// An axis-aligned box that grows to hold what is added; empty until the first point.
struct Bounds {
  double left = std::numeric_limits<double>::infinity();
  double top = std::numeric_limits<double>::infinity();
  double right = -std::numeric_limits<double>::infinity();
  double bottom = -std::numeric_limits<double>::infinity();

  bool empty() const { return !(left <= right && top <= bottom); }
  void add(Point p) {
    left = std::min(left, p.x);
    top = std::min(top, p.y);
    right = std::max(right, p.x);
    bottom = std::max(bottom, p.y);
  }
  void add(const Bounds& o) {
    if (o.empty()) return;
    add(Point{o.left, o.top});
    add(Point{o.right, o.bottom});
  }
};

struct Segment {
  enum class Kind : uint8_t { Move, Line, Cubic, Close };
  Kind kind;
  Point p[3];  // Move/Line: p[0]; Cubic: two controls and the end
  static int points_of(Kind k) {
    static constexpr int counts[] = {1, 1, 3, 0};
    return counts[static_cast<int>(k)];
  }
  int points() const { return points_of(kind); }
};

// The segments of a path, kept as one byte of kind per segment and only the points each has, in
// blocks of fixed size past the first: long path data grows without copying what it holds, and
// takes 17 bytes per line segment. Segments are read as values.
class SegmentList {
 public:
  class const_iterator {
   public:
    using value_type = Segment;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const SegmentList* list, size_t kind, size_t point) : list_(list), kind_(kind), point_(point) {}
    // The segment stays valid until the iterator moves.
    const Segment& operator*() const {
      current_.kind = list_->kind(kind_);
      for (int i = 0; i < current_.points(); ++i) current_.p[i] = list_->point(point_ + size_t(i));
      return current_;
    }
    const Segment* operator->() const { return &**this; }
    const_iterator& operator++() {
      point_ += size_t(Segment::points_of(list_->kind(kind_)));
      ++kind_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& o) const { return kind_ == o.kind_; }

   private:
    friend class SegmentList;
    const SegmentList* list_ = nullptr;
    size_t kind_ = 0, point_ = 0;
    mutable Segment current_{};
  };

  void push_back(const Segment& s) {
    kinds_.push_back(static_cast<char>(s.kind));
    for (int i = 0; i < s.points(); ++i) push_point(s.p[i]);
  }
  void insert(const_iterator at, const_iterator first, const_iterator last) {
    (void)at;  // segments are only ever added at the end
    if (first == last) return;
    const SegmentList& from = *first.list_;
    kinds_.append(from.kinds_, first.kind_, last.kind_ - first.kind_);
    for (size_t i = first.point_; i < last.point_; ++i) push_point(from.point(i));
  }
  // Room for this many segments, and for this many points among the first block's.
  void reserve(size_t segments, size_t points = 0) {
    kinds_.reserve(segments);
    head_.reserve(std::min(points, kBlock));
  }
  size_t size() const { return kinds_.size(); }
  bool empty() const { return kinds_.empty(); }
  Segment back() const;
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, kinds_.size(), points_}; }

 private:
  static constexpr size_t kBlock = size_t(1) << 14;

  Segment::Kind kind(size_t i) const { return static_cast<Segment::Kind>(kinds_[i]); }
  const Point& point(size_t i) const {
    if (i < kBlock) return head_[i];
    i -= kBlock;
    return blocks_[i / kBlock][i % kBlock];
  }
  void push_point(Point p) {
    ++points_;
    if (head_.size() < kBlock) {
      head_.push_back(p);
      return;
    }
    if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.emplace_back().reserve(kBlock);
    blocks_.back().push_back(p);
  }

  std::string kinds_;  // a kind per character: short paths keep theirs without an allocation
  std::vector<Point> head_;                 // the first kBlock points, grown as a vector
  std::vector<std::vector<Point>> blocks_;  // then blocks of kBlock points each
  size_t points_ = 0;
};

struct Path {
  SegmentList segments;

  void move_to(Point p) { segments.push_back({Segment::Kind::Move, {p, {}, {}}}); }
  void line_to(Point p) { segments.push_back({Segment::Kind::Line, {p, {}, {}}}); }
  void cubic_to(Point c1, Point c2, Point p) { segments.push_back({Segment::Kind::Cubic, {c1, c2, p}}); }
  void close() { segments.push_back({Segment::Kind::Close, {}}); }
  bool empty() const { return segments.empty(); }
  // True when the path has at least one drawing segment.
  bool has_drawing() const;
};

// The exact box of a path after a transform (curve extrema included).
Bounds path_bounds(const Path& path, const Transform& t);

// The box of a rectangle after a transform (its four corners).
Bounds rect_bounds(double x, double y, double w, double h, const Transform& t);

// A path flattened into polylines, each with its closed flag.
struct Polyline {
  std::vector<Point> points;
  std::vector<bool> corners;  // per point: true where segments meet, false inside a flattened curve
  bool closed = false;
};
std::vector<Polyline> flatten(const Path& path, double tolerance);
// An upper bound of the points that `flatten` gives, found without building them.
size_t flattened_points(const Path& path, double tolerance);

}  // namespace pictor
