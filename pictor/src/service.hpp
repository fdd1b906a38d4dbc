// The engine and document objects behind the foreign interface.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pictor/ffi/runtime.hpp"
#include "pictor/src/fonts.hpp"
#include "pictor/src/reader.hpp"
#include "pictor_native_types.hpp"

namespace pictor {

class SvgDocument {
 public:
  SvgDocument(std::shared_ptr<const Tree> tree, std::string default_font_family,
              std::shared_ptr<const FontDatabase> fonts);
  ~SvgDocument();
  SvgDocument(const SvgDocument&) = delete;
  SvgDocument& operator=(const SvgDocument&) = delete;

  std::optional<pictor_native::SvgRect> bounds(std::string id, pictor_native::SvgBoundsKind kind) const;
  bool has_text() const;
  pictor_native::SvgSize size() const;
  // In the library's allocator, to be handed to the caller as it is.
  pictor_ffi::GrownText to_svg(pictor_native::SvgNativeWriteOptions options) const;

  const Tree& tree() const { return *tree_; }
  const FontDatabase& fonts() const { return *fonts_; }
  const std::string& default_font_family() const { return default_font_family_; }
  // The one family that a written font-family list resolves to.
  std::string chosen_family(const std::string& list) const;

 private:
  std::shared_ptr<const Tree> tree_;
  // The first node with each id, in the depth-first document order that `bounds` searches.
  std::unordered_map<std::string_view, const Node*> ids_;
  std::string default_font_family_;
  std::shared_ptr<const FontDatabase> fonts_;
};

class SvgEngine {
 public:
  static std::shared_ptr<SvgEngine> create(pictor_native::SvgNativeOptions options);

  // The bytes are read in place, and may be overwritten.
  std::shared_ptr<SvgDocument> parse_data(std::span<uint8_t> data) const;
  std::shared_ptr<SvgDocument> parse_string(std::string svg) const;

  const FontDatabase& fonts() const { return *fonts_; }

 private:
  SvgEngine() = default;
  std::shared_ptr<SvgDocument> parse(std::span<uint8_t> data) const;

  std::string default_font_family_;
  std::vector<std::string> languages_;
  std::optional<std::string> style_sheet_;
  std::shared_ptr<const FontDatabase> fonts_;
  float default_width_ = 0, default_height_ = 0, dpi_ = 0, default_font_size_ = 0;
  uint8_t shape_rendering_ = 0, text_rendering_ = 0, image_rendering_ = 0;
};

pictor_native::SvgNativeInfo native_info();

// Leading and trailing Unicode White_Space removed.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace pictor
