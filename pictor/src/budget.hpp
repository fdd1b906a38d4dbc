// What one parse may spend: elements, nesting levels, and the work and memory inside them. Nested
// pictures draw on the budget of the document that holds them.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace pictor {

class ReadError : public std::runtime_error {
 public:
  enum class Kind { MalformedGzip, NotUtf8, ElementsLimit, WorkLimit, InvalidSize, ParsingFailed };
  ReadError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

inline constexpr size_t kMaxElements = 1000000;
inline constexpr int kMaxNesting = 1024;
inline constexpr int kMaxImageDepth = 4;
// Units of work and memory: a byte inflated, read, copied or kept, a point of a flattened or dashed
// stroke, a segment of a glyph outline, a node written again for another user. Content converted
// again for a further user (a marker at a further vertex, a clip path, mask, pattern or filter input
// in a further user space) pays the bytes of the nodes and geometry it builds, so that references
// cannot multiply the work unseen; the first conversion of each element grows with the document.
inline constexpr size_t kMaxWork = 268435456;

struct ParseBudget {
  size_t elements_left = kMaxElements;
  int nesting_left = kMaxNesting;  // element and reference levels left, nested pictures included
  size_t work_left = kMaxWork;

  void take(size_t n = 1) {
    if (n > elements_left) throw ReadError(ReadError::Kind::ElementsLimit, "the maximum number of SVG elements has been reached");
    elements_left -= n;
  }
  void spend(size_t units) {
    if (units > work_left)
      throw ReadError(ReadError::Kind::WorkLimit,
                      "the document needs more than " + std::to_string(kMaxWork) + " units of work and memory to read");
    work_left -= units;
  }
};

[[noreturn]] inline void nested_too_deep() {
  throw ReadError(ReadError::Kind::ParsingFailed,
                  "elements and references are nested deeper than " + std::to_string(kMaxNesting) + " levels");
}

}  // namespace pictor
