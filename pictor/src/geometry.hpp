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

// The segments of a path: a byte of kind per segment, and only the points each has, their
// coordinates in the narrowest form that holds all of a segment's exactly (bytes or 16-bit integers
// for whole numbers, floats, else doubles; the byte of kind tells which). The points go one segment
// after another into a first block that grows and then into blocks of fixed size, so long path data
// grows without copying them; a line segment takes 3 to 17 bytes. Segments are read as values.
class SegmentList {
 public:
  class const_iterator {
   public:
    using value_type = Segment;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const SegmentList* list, size_t index) : list_(list), index_(index) {
      if (list_ && index_ < list_->size()) at_ = base_ = list_->head_.get();
    }
    // The segment stays valid until the iterator moves.
    const Segment& operator*() const {
      read(static_cast<uint8_t>(list_->kinds_[index_]), at_, current_);
      return current_;
    }
    const Segment* operator->() const { return &**this; }
    const_iterator& operator++() {
      at_ += point_bytes(static_cast<uint8_t>(list_->kinds_[index_]));
      if (++index_ < list_->size() && ends_block(size_t(at_ - base_)))
        at_ = base_ = list_->blocks_[block_++].get();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& o) const { return index_ == o.index_; }

   private:
    const SegmentList* list_ = nullptr;
    size_t index_ = 0;
    const uint8_t* at_ = nullptr;    // the segment's points
    const uint8_t* base_ = nullptr;  // the block they are in
    size_t block_ = 0;               // the next block, in `blocks_`
    mutable Segment current_{};
  };

  SegmentList() = default;
  SegmentList(const SegmentList& o);
  SegmentList& operator=(const SegmentList& o) {
    if (this != &o) *this = SegmentList(o);
    return *this;
  }
  // A list moved from is empty, ready to be filled again.
  SegmentList(SegmentList&& o) noexcept { *this = std::move(o); }
  SegmentList& operator=(SegmentList&& o) noexcept;

  void push_back(const Segment& s) { push(s.kind, s.p); }
  // A segment of this kind with its points (as many as the kind has).
  __attribute__((always_inline)) void push(Segment::Kind kind, const Point* p) {
    int n = Segment::points_of(kind);
    int form = kInt8;
    for (int i = 0; i < n; ++i) form = std::min({form, form_of(p[i].x), form_of(p[i].y)});
    uint8_t code = static_cast<uint8_t>(static_cast<uint8_t>(kind) | form << 2);
    if (offset_ + kMaxPointBytes > capacity_) make_room();
    uint8_t* at = block_ + offset_;
    last_ = offset_;
    switch (form) {
      case kDouble: offset_ += put<double>(at, p, n); break;
      case kFloat: offset_ += put<float>(at, p, n); break;
      case kInt16: offset_ += put<int16_t>(at, p, n); break;
      case kInt8: offset_ += put<int8_t>(at, p, n); break;
    }
    kinds_.push_back(static_cast<char>(code));
    points_ += size_t(n);
  }
  void insert(const_iterator at, const_iterator first, const_iterator last) {
    (void)at;  // segments are only ever added at the end
    for (; first != last; ++first) push_back(*first);
  }
  // Room for this many segments, and for this many points of floats in the first block.
  void reserve(size_t segments, size_t points = 0);
  size_t size() const { return kinds_.size(); }
  bool empty() const { return kinds_.empty(); }
  size_t points() const { return points_; }  // of all the segments
  Segment back() const {
    Segment s{};
    read(static_cast<uint8_t>(kinds_.back()), block_ + last_, s);
    return s;
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // Calls `f` with each segment in order: as the iterators do, with the walk's state kept in
  // locals, for the loops over long paths.
  template <class F>
  __attribute__((always_inline)) void for_each(F&& f) const {
    const char* kinds = kinds_.data();
    size_t count = kinds_.size(), block = 0;
    const uint8_t* at = head_.get();
    const uint8_t* base = at;
    Segment s{};
    for (size_t i = 0; i < count; ++i) {
      auto code = static_cast<uint8_t>(kinds[i]);
      read(code, at, s);
      f(static_cast<const Segment&>(s));
      at += point_bytes(code);
      if (ends_block(size_t(at - base)) && i + 1 < count) at = base = blocks_[block++].get();
    }
  }

 private:
  static constexpr size_t kBlockBytes = size_t(1) << 18;
  static constexpr size_t kMaxPointBytes = 3 * sizeof(Point);
  // Whether the points after `offset` in a block go to the next one: the one rule that writing and
  // both ways of reading share.
  static constexpr bool ends_block(size_t offset) { return offset + kMaxPointBytes > kBlockBytes; }
  // The forms a segment's coordinates take, each holding fewer values exactly than the one before.
  enum Form : int { kDouble, kFloat, kInt16, kInt8 };
  static constexpr size_t kCoordinateBytes[] = {sizeof(double), sizeof(float), sizeof(int16_t), sizeof(int8_t)};

  // The narrowest form that holds `v` exactly, read from its bits: a whole number below 128 or
  // 32768 in magnitude (never -0) as an integer; as a float, a normal float's exponent and no more
  // than its 23 bits of mantissa, or a zero or an infinity (subnormal floats are kept as doubles).
  static int form_of(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    uint64_t magnitude = bits & ~(uint64_t(1) << 63), exponent = magnitude >> 52;
    if (bits == 0) return kInt8;
    if (exponent >= 1023 && exponent <= 1023 + 14 && (bits << (12 + (exponent - 1023))) == 0)  // no bits below the point
      return exponent <= 1023 + 6 ? kInt8 : kInt16;
    if ((bits & 0x1FFFFFFF) == 0 && ((exponent >= 1023 - 126 && exponent <= 1023 + 127) || magnitude == 0 || magnitude == uint64_t(0x7FF) << 52))
      return kFloat;
    return kDouble;
  }
  // Writes the points in the form T; returns the bytes they take.
  template <class T>
  static size_t put(uint8_t* at, const Point* p, int n) {
    for (int i = 0; i < n; ++i) {
      T xy[2] = {static_cast<T>(p[i].x), static_cast<T>(p[i].y)};
      std::memcpy(at + i * sizeof xy, xy, sizeof xy);
    }
    return size_t(n) * 2 * sizeof(T);
  }
  template <class T>
  static void get(const uint8_t* from, Point* p, int n) {
    for (int i = 0; i < n; ++i) {
      T xy[2];
      std::memcpy(xy, from + i * sizeof xy, sizeof xy);
      p[i] = {static_cast<double>(xy[0]), static_cast<double>(xy[1])};
    }
  }
  static size_t point_bytes(uint8_t code) {
    return size_t(Segment::points_of(static_cast<Segment::Kind>(code & 3))) * 2 * kCoordinateBytes[code >> 2 & 3];
  }
  static void read(uint8_t code, const uint8_t* from, Segment& s) {
    s.kind = static_cast<Segment::Kind>(code & 3);
    int n = s.points();
    switch (code >> 2 & 3) {
      case kDouble: get<double>(from, s.p, n); break;
      case kFloat: get<float>(from, s.p, n); break;
      case kInt16: get<int16_t>(from, s.p, n); break;
      case kInt8: get<int8_t>(from, s.p, n); break;
    }
  }
  // Makes room for one more segment's points: the first block grows, up to kBlockBytes; past that,
  // where less room is left than any segment's points may take, they begin a new block. So points
  // never straddle two blocks, and a reader finds the step from the offset alone.
  void make_room();
  void grow_head(size_t bytes);

  std::string kinds_;  // a kind per character: short paths keep theirs without an allocation
  std::unique_ptr<uint8_t[]> head_;                 // the first block of points
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;  // then blocks of kBlockBytes each
  size_t points_ = 0;
  size_t head_size_ = 0;              // the bytes of the first block in use, once blocks follow
  uint8_t* block_ = nullptr;          // the block being filled
  size_t offset_ = 0, capacity_ = 0;  // in it: where the next segment's points go, and its size
  size_t last_ = 0;                   // in it too: where the last segment's points begin
};

struct Path {
  SegmentList segments;

  void move_to(Point p) { segments.push(Segment::Kind::Move, &p); }
  __attribute__((always_inline)) void line_to(Point p) { segments.push(Segment::Kind::Line, &p); }
  void cubic_to(Point c1, Point c2, Point p) {
    Point points[] = {c1, c2, p};
    segments.push(Segment::Kind::Cubic, points);
  }
  void close() { segments.push(Segment::Kind::Close, nullptr); }
  bool empty() const { return segments.empty(); }
  // True when the path has at least one drawing segment.
  bool has_drawing() const;
};

// The exact box of a path after a transform (curve extrema included), grown one segment at a time.
class PathBounds {
 public:
  explicit PathBounds(const Transform& t) : t_(t) {}
  void move(Point p) {
    current_ = start_ = t_.apply(p);
    bounds_.add(current_);
  }
  void line(Point p) {
    current_ = t_.apply(p);
    bounds_.add(current_);
  }
  void cubic(Point c1, Point c2, Point p);
  void close() { current_ = start_; }
  void add(const Segment& s) {
    switch (s.kind) {
      case Segment::Kind::Move: move(s.p[0]); break;
      case Segment::Kind::Line: line(s.p[0]); break;
      case Segment::Kind::Cubic: cubic(s.p[0], s.p[1], s.p[2]); break;
      case Segment::Kind::Close: close(); break;
    }
  }
  const Bounds& bounds() const { return bounds_; }

 private:
  Transform t_;
  Bounds bounds_;
  Point current_{}, start_{};
};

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
