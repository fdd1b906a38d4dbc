// The SVG reader: bytes to the normalised tree, under per-parse settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pictor/src/fonts.hpp"
#include "pictor/src/tree.hpp"

namespace pictor {

struct ReaderSettings {
  double dpi = 96;
  double default_font_size = 12;
  double default_width = 100, default_height = 100;
  std::string default_font_family;
  std::vector<std::string> languages;
  std::optional<std::string> style_sheet;
  std::shared_ptr<const FontDatabase> fonts;
  uint8_t shape_rendering = 0, text_rendering = 0, image_rendering = 0;
};

class ReadError : public std::runtime_error {
 public:
  enum class Kind { MalformedGzip, NotUtf8, ElementsLimit, InvalidSize, ParsingFailed };
  ReadError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

inline constexpr size_t kMaxElements = 1000000;
inline constexpr int kMaxNesting = 1024;
inline constexpr int kMaxImageDepth = 4;

// What one parse may spend, shared with the SVG pictures nested in it.
struct ParseBudget {
  size_t elements_left = kMaxElements;
  int nesting_left = kMaxNesting;  // element levels left, nested pictures included
  void take(size_t n = 1) {
    if (n > elements_left) throw ReadError(ReadError::Kind::ElementsLimit, "the maximum number of SVG elements has been reached");
    elements_left -= n;
  }
};

// Parses one document (plain or gzip bytes). `image_depth` counts the pictures it is nested in.
std::shared_ptr<const Tree> read_svg(const uint8_t* data, size_t size, const ReaderSettings& settings,
                                     ParseBudget& budget, int image_depth = 0);

}  // namespace pictor
