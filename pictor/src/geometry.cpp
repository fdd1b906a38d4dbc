#include "pictor/src/geometry.hpp"

#include <algorithm>
#include <utility>

namespace pictor {

Transform Transform::rotate(double degrees) {
  double r = degrees * M_PI / 180, c = std::cos(r), s = std::sin(r);
  return {c, s, -s, c, 0, 0};
}

Transform Transform::operator*(const Transform& n) const {
  return {a * n.a + c * n.b, b * n.a + d * n.b, a * n.c + c * n.d, b * n.c + d * n.d, a * n.e + c * n.f + e,
          b * n.e + d * n.f + f};
}

bool Transform::is_finite() const {
  return std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d) && std::isfinite(e) &&
         std::isfinite(f);
}

SegmentList::SegmentList(const SegmentList& o)
    : kinds_(o.kinds_), points_(o.points_), head_size_(o.head_size_), offset_(o.offset_), last_(o.last_) {
  auto copy = [](const uint8_t* from, size_t size, size_t capacity) {
    std::unique_ptr<uint8_t[]> block(new uint8_t[capacity]);
    if (size) std::memcpy(block.get(), from, size);
    return block;
  };
  if (o.blocks_.empty()) {
    if (o.head_) head_ = copy(o.head_.get(), o.offset_, capacity_ = o.offset_);
    block_ = head_.get();
    return;
  }
  head_ = copy(o.head_.get(), o.head_size_, o.head_size_);
  for (size_t i = 0; i < o.blocks_.size(); ++i)
    blocks_.push_back(copy(o.blocks_[i].get(), i + 1 < o.blocks_.size() ? kBlockBytes : o.offset_, kBlockBytes));
  block_ = blocks_.back().get();
  capacity_ = kBlockBytes;
}

SegmentList& SegmentList::operator=(SegmentList&& o) noexcept {
  if (this == &o) return *this;
  kinds_ = std::move(o.kinds_);
  o.kinds_.clear();
  head_ = std::move(o.head_);
  blocks_ = std::move(o.blocks_);
  o.blocks_.clear();
  points_ = std::exchange(o.points_, 0);
  head_size_ = std::exchange(o.head_size_, 0);
  block_ = std::exchange(o.block_, nullptr);
  offset_ = std::exchange(o.offset_, 0);
  capacity_ = std::exchange(o.capacity_, 0);
  last_ = std::exchange(o.last_, 0);
  return *this;
}

void SegmentList::reserve(size_t segments, size_t points) {
  kinds_.reserve(segments);
  if (blocks_.empty()) grow_head(std::min(points * 2 * sizeof(float), kBlockBytes));
}

void SegmentList::grow_head(size_t bytes) {
  if (bytes <= capacity_) return;
  size_t capacity = std::min(std::max(bytes, capacity_ * 2), kBlockBytes);
  std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
  if (offset_) std::memcpy(grown.get(), head_.get(), offset_);
  head_ = std::move(grown);
  block_ = head_.get();
  capacity_ = capacity;
}

void SegmentList::make_room() {
  if (!ends_block(offset_)) {
    grow_head(offset_ + kMaxPointBytes);  // only the first block is ever smaller
    return;
  }
  if (blocks_.empty()) head_size_ = offset_;
  else std::memset(block_ + offset_, 0, kBlockBytes - offset_);  // the unused end, copied with the block
  blocks_.emplace_back(new uint8_t[kBlockBytes]);
  block_ = blocks_.back().get();
  offset_ = 0;
  capacity_ = kBlockBytes;
}

bool Path::has_drawing() const {
  for (auto& s : segments)
    if (s.kind == Segment::Kind::Line || s.kind == Segment::Kind::Cubic) return true;
  return false;
}

namespace {

// Adds the extrema of one coordinate of a cubic curve (values p0..p3) to `ts`, `n` of them so far.
void cubic_extrema(double p0, double p1, double p2, double p3, double* ts, int& n) {
  double a = -p0 + 3 * p1 - 3 * p2 + p3, b = 2 * (p0 - 2 * p1 + p2), c = p1 - p0;
  if (std::abs(a) < 1e-12) {
    if (std::abs(b) > 1e-12) ts[n++] = -c / b;
    return;
  }
  double disc = b * b - 4 * a * c;
  if (disc < 0) return;
  double s = std::sqrt(disc);
  ts[n++] = (-b + s) / (2 * a);
  ts[n++] = (-b - s) / (2 * a);
}

Point cubic_at(Point p0, Point p1, Point p2, Point p3, double t) {
  double u = 1 - t;
  double w0 = u * u * u, w1 = 3 * u * u * t, w2 = 3 * u * t * t, w3 = t * t * t;
  return {w0 * p0.x + w1 * p1.x + w2 * p2.x + w3 * p3.x, w0 * p0.y + w1 * p1.y + w2 * p2.y + w3 * p3.y};
}

}  // namespace

void PathBounds::cubic(Point c1, Point c2, Point p) {
  c1 = t_.apply(c1), c2 = t_.apply(c2);
  Point end = t_.apply(p);
  double ts[4];
  int n = 0;
  cubic_extrema(current_.x, c1.x, c2.x, end.x, ts, n);
  cubic_extrema(current_.y, c1.y, c2.y, end.y, ts, n);
  for (int i = 0; i < n; ++i)
    if (ts[i] > 0 && ts[i] < 1) bounds_.add(cubic_at(current_, c1, c2, end, ts[i]));
  bounds_.add(end);
  current_ = end;
}

Bounds path_bounds(const Path& path, const Transform& t) {
  PathBounds b(t);
  path.segments.for_each([&](const Segment& s) { b.add(s); });
  return b.bounds();
}

Bounds rect_bounds(double x, double y, double w, double h, const Transform& t) {
  Bounds b;
  b.add(t.apply({x, y}));
  b.add(t.apply({x + w, y}));
  b.add(t.apply({x, y + h}));
  b.add(t.apply({x + w, y + h}));
  return b;
}

namespace {

// The points that flattening puts on a cubic from `from`: enough for the chord error to stay
// under the tolerance, at most 256.
int cubic_steps(Point from, const Segment& s, double tolerance) {
  double len = std::hypot(s.p[0].x - from.x, s.p[0].y - from.y) + std::hypot(s.p[1].x - s.p[0].x, s.p[1].y - s.p[0].y) +
               std::hypot(s.p[2].x - s.p[1].x, s.p[2].y - s.p[1].y);
  return std::clamp(static_cast<int>(std::ceil(std::sqrt(len / std::max(tolerance, 1e-9)))), 1, 256);
}

}  // namespace

size_t flattened_points(const Path& path, double tolerance) {
  size_t n = 0;
  Point current{};
  for (auto& s : path.segments) {
    switch (s.kind) {
      case Segment::Kind::Move:
        current = s.p[0];
        ++n;
        break;
      case Segment::Kind::Line:
        current = s.p[0];
        n += 2;  // and the start of a subpath that begins without a move
        break;
      case Segment::Kind::Cubic:
        n += size_t(cubic_steps(current, s, tolerance)) + 1;
        current = s.p[2];
        break;
      case Segment::Kind::Close: ++n; break;
    }
  }
  return n;
}

std::vector<Polyline> flatten(const Path& path, double tolerance) {
  std::vector<Polyline> out;
  Point current{};
  auto open = [&](Point p) {
    out.push_back(Polyline{{p}, {true}, false});
  };
  auto add = [&](Point p, bool corner) {
    out.back().points.push_back(p);
    out.back().corners.push_back(corner);
  };
  for (auto& s : path.segments) {
    switch (s.kind) {
      case Segment::Kind::Move:
        open(s.p[0]);
        current = s.p[0];
        break;
      case Segment::Kind::Line:
        if (out.empty()) open(current);
        add(s.p[0], true);
        current = s.p[0];
        break;
      case Segment::Kind::Cubic: {
        if (out.empty()) open(current);
        int n = cubic_steps(current, s, tolerance);
        for (int i = 1; i <= n; ++i) add(cubic_at(current, s.p[0], s.p[1], s.p[2], double(i) / n), i == n);
        current = s.p[2];
        break;
      }
      case Segment::Kind::Close:
        if (!out.empty()) {
          out.back().closed = true;
          current = out.back().points.front();
          // A segment after a close starts a new subpath at the same point.
          open(current);
        }
        break;
    }
  }
  // Drop the empty subpaths that a close or a trailing move leaves.
  std::vector<Polyline> kept;
  for (auto& p : out)
    if (p.points.size() > 1 || p.closed) kept.push_back(std::move(p));
  return kept;
}

}  // namespace pictor
