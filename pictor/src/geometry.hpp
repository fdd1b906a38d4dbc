// Points, affine transforms, paths of lines and cubic curves, and their boxes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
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

// The segments of a path, kept as one byte of kind per segment and only the points each has: as
// floats when every coordinate of the segment is one exactly (8 bytes a point), else as doubles, in
// blocks of fixed size past the first. Long path data grows without copying what it holds, and takes
// 9 bytes per line segment of such coordinates. Segments are read as values.
class SegmentList {
  // Where a segment's points begin: block 0 is the first, growing block, then `blocks_` in order.
  struct Place {
    size_t block = 0, offset = 0;
  };

 public:
  class const_iterator {
   public:
    using value_type = Segment;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const SegmentList* list, size_t kind, Place at) : list_(list), kind_(kind), at_(at) {}
    // The segment stays valid until the iterator moves.
    const Segment& operator*() const {
      list_->read(kind_, at_, current_);
      return current_;
    }
    const Segment* operator->() const { return &**this; }
    const_iterator& operator++() {
      at_.offset += bytes_of(list_->kinds_[kind_]);
      ++kind_;
      if (kind_ < list_->kinds_.size()) at_ = fitted(at_, bytes_of(list_->kinds_[kind_]));
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& o) const { return kind_ == o.kind_; }

   private:
    const SegmentList* list_ = nullptr;
    size_t kind_ = 0;
    Place at_;
    mutable Segment current_{};
  };

  SegmentList() = default;
  // A list moved from is empty, ready to be filled again.
  SegmentList(SegmentList&& o) noexcept { *this = std::move(o); }
  SegmentList& operator=(SegmentList&& o) noexcept {
    if (this == &o) return *this;
    kinds_ = std::move(o.kinds_);
    head_ = std::move(o.head_);
    blocks_ = std::move(o.blocks_);
    last_ = std::exchange(o.last_, {});
    end_ = std::exchange(o.end_, {});
    o.kinds_.clear();
    o.head_.clear();
    o.blocks_.clear();
    return *this;
  }
  SegmentList(const SegmentList& o) : kinds_(o.kinds_), head_(o.head_), last_(o.last_), end_(o.end_) {
    blocks_.reserve(o.blocks_.size());
    for (size_t i = 0; i < o.blocks_.size(); ++i) {
      blocks_.emplace_back(new uint8_t[kBlockBytes]);
      std::memcpy(blocks_.back().get(), o.blocks_[i].get(), i + 1 < o.blocks_.size() ? kBlockBytes : end_.offset);
    }
  }
  SegmentList& operator=(const SegmentList& o) {
    if (this != &o) *this = SegmentList(o);
    return *this;
  }

  void push_back(const Segment& s) {
    int n = s.points();
    bool floats = true;
    for (int i = 0; i < n; ++i) floats = floats && is_float(s.p[i].x) && is_float(s.p[i].y);
    char code = static_cast<char>(static_cast<uint8_t>(s.kind) | (floats ? kFloats : 0));
    last_ = fitted(end_, bytes_of(code));
    uint8_t* at = room(last_, bytes_of(code));
    for (int i = 0; i < n; ++i) {
      if (floats) {
        float xy[2] = {static_cast<float>(s.p[i].x), static_cast<float>(s.p[i].y)};
        std::memcpy(at + i * sizeof xy, xy, sizeof xy);
      } else {
        std::memcpy(at + i * sizeof(Point), &s.p[i], sizeof(Point));
      }
    }
    kinds_.push_back(code);
    end_ = {last_.block, last_.offset + bytes_of(code)};
  }
  void insert(const_iterator at, const_iterator first, const_iterator last) {
    (void)at;  // segments are only ever added at the end
    for (; first != last; ++first) push_back(*first);
  }
  // Room for this many segments, and for this many points of floats in the first block.
  void reserve(size_t segments, size_t points = 0) {
    kinds_.reserve(segments);
    head_.reserve(std::min(points * 2 * sizeof(float), kBlockBytes));
  }
  size_t size() const { return kinds_.size(); }
  bool empty() const { return kinds_.empty(); }
  Segment back() const {
    Segment s{};
    read(kinds_.size() - 1, last_, s);
    return s;
  }
  const_iterator begin() const { return {this, 0, Place{}}; }
  const_iterator end() const { return {this, kinds_.size(), end_}; }

 private:
  static constexpr size_t kBlockBytes = size_t(1) << 18;
  static constexpr char kFloats = 4;  // beside the kind, in its byte

  static bool is_float(double v) { return static_cast<double>(static_cast<float>(v)) == v; }
  static size_t bytes_of(char code) {
    return size_t(Segment::points_of(static_cast<Segment::Kind>(code & 3))) * (code & kFloats ? 2 * sizeof(float) : sizeof(Point));
  }
  // Points never straddle two blocks: those that would go past a block's end begin the next one.
  static Place fitted(Place at, size_t bytes) { return at.offset + bytes > kBlockBytes ? Place{at.block + 1, 0} : at; }

  const uint8_t* bytes_at(Place at) const { return (at.block == 0 ? head_.data() : blocks_[at.block - 1].get()) + at.offset; }
  uint8_t* room(Place at, size_t bytes) {
    if (at.block == 0) {
      head_.resize(at.offset + bytes);
      return head_.data() + at.offset;
    }
    if (at.block > blocks_.size()) {
      if (!blocks_.empty()) std::memset(blocks_.back().get() + end_.offset, 0, kBlockBytes - end_.offset);  // copied whole
      blocks_.emplace_back(new uint8_t[kBlockBytes]);
    }
    return blocks_.back().get() + at.offset;
  }
  void read(size_t k, Place at, Segment& s) const {
    char code = kinds_[k];
    s.kind = static_cast<Segment::Kind>(code & 3);
    int n = s.points();
    if (n == 0) return;
    const uint8_t* from = bytes_at(at);
    if (code & kFloats) {
      for (int i = 0; i < n; ++i) {
        float xy[2];
        std::memcpy(xy, from + i * sizeof xy, sizeof xy);
        s.p[i] = {xy[0], xy[1]};
      }
    } else {
      std::memcpy(s.p, from, size_t(n) * sizeof(Point));
    }
  }

  std::string kinds_;  // a kind per character: short paths keep theirs without an allocation
  std::vector<uint8_t> head_;                        // the first block, grown as a vector
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;  // then blocks of kBlockBytes each
  Place last_, end_;  // where the last segment's points begin, and where the next one's would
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
