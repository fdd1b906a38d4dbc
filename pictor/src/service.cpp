#include "pictor/src/service.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <unordered_set>

#include "pictor/src/platform/deep_stack.hpp"
#include "pictor/src/writer.hpp"

namespace pictor {

using namespace pictor_native;

namespace {

constexpr const char* kReaderName = "pictor";
constexpr const char* kReaderVersion = "0.47.0";
constexpr uint32_t kAbiVersion = 3;

// The reader recurses once or twice per nesting level (at most 1,024 of them, nested pictures
// included), a few hundred bytes each; sanitizers make every frame several times bigger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kParseStackBytes = 64u << 20;
#else
constexpr size_t kParseStackBytes = 4u << 20;
#endif

constexpr const char* kTooLargeToRead = "SVG data parsing failed cause the document is too large for the memory available";
constexpr const char* kTooLargeToWrite = "the document is too large to write in the memory available";

[[noreturn]] void invalid_options(std::string details) { throw SvgNativeError(SvgNativeError::InvalidOptions{std::move(details)}); }

float checked_number(double value, const char* key) {
  if (!(value > 0) || !std::isfinite(value) || value > 3.4028234663852886e38)
    invalid_options(std::string(key) + " must be finite, positive, and representable as f32");
  return static_cast<float>(value);
}

// Decodes the code point at s[i] (valid UTF-8 is assumed; a stray byte counts as one).
uint32_t code_point(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80 || i + 1 >= s.size()) { len = 1; return c; }
  if ((c & 0xE0) == 0xC0) { len = 2; return (c & 0x1Fu) << 6 | (s[i + 1] & 0x3F); }
  if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
    len = 3;
    return (c & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3F);
  }
  if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
    len = 4;
    return (c & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3F);
  }
  len = 1;
  return c;
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void check_not_blank(const std::string& value, const char* key) {
  if (trim_unicode_space(value).empty()) invalid_options(std::string(key) + " must not be blank");
}

// Depth-first in document order; the root itself is never matched.
void index_ids(const Node& group, std::unordered_map<std::string_view, const Node*>& ids) {
  for (auto& c : group.children) {
    if (!c->id.empty()) ids.emplace(c->id, c.get());
    if (c->kind == Node::Kind::Group) index_ids(*c, ids);
  }
}

// Whether any text is reachable from `root`: its children, nested pictures and the contents it
// refers to (clip paths, masks, filter images, patterns). A work list, as reference chains may be
// as long as the document; contents shared by many users are looked at once.
bool has_text_in(const Node& root) {
  std::vector<const Node*> pending{&root};
  std::unordered_set<const Node*> seen{&root};
  auto visit = [&](const Node* n) {
    if (n && seen.insert(n).second) pending.push_back(n);
  };
  while (!pending.empty()) {
    const Node& n = *pending.back();
    pending.pop_back();
    if (n.kind == Node::Kind::Text) return true;
    for (auto& c : n.children) visit(c.get());
    visit(n.clip_path.get());
    visit(n.mask.get());
    visit(n.placed.get());
    for (auto& input : n.filter_inputs) visit(input.get());
    for (auto* paint : {&n.fill, &n.stroke_paint})
      if (*paint) visit((*paint)->pattern.get());
    if (n.embedded) visit(&n.embedded->root);
  }
  return false;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  size_t start = 0, len = 0;
  while (start < s.size() && is_white_space(code_point(s, start, len))) start += len;
  size_t end = start, i = start;
  while (i < s.size()) {
    uint32_t c = code_point(s, i, len);
    i += len;
    if (!is_white_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

SvgNativeInfo native_info() { return SvgNativeInfo{kAbiVersion, kReaderVersion}; }

// ---- engine ------------------------------------------------------------------------------------

std::shared_ptr<SvgEngine> SvgEngine::create(SvgNativeOptions o) {
  float dpi = checked_number(o.dpi, "dpi");
  float font_size = checked_number(o.default_font_size, "defaultFontSize");
  float width = checked_number(o.default_width, "defaultWidth");
  float height = checked_number(o.default_height, "defaultHeight");
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height))
    invalid_options("default viewport must have positive finite dimensions");
  check_not_blank(o.default_font_family, "defaultFontFamily");
  check_not_blank(o.sans_serif_font_family, "sansSerifFontFamily");
  check_not_blank(o.serif_font_family, "serifFontFamily");
  check_not_blank(o.monospace_font_family, "monospaceFontFamily");
  check_not_blank(o.cursive_font_family, "cursiveFontFamily");
  check_not_blank(o.fantasy_font_family, "fantasyFontFamily");
  for (auto& language : o.languages)
    if (trim_unicode_space(language).empty()) invalid_options("languages must not contain blank values");

  auto fonts = std::make_shared<FontDatabase>();
  for (size_t i = 0; i < o.fonts.size(); ++i)
    if (fonts->load(std::move(o.fonts[i])) == 0) throw SvgNativeError(SvgNativeError::InvalidFont{static_cast<uint32_t>(i)});
  fonts->set_generic(GenericFamily::Serif, std::move(o.serif_font_family));
  fonts->set_generic(GenericFamily::SansSerif, std::move(o.sans_serif_font_family));
  fonts->set_generic(GenericFamily::Cursive, std::move(o.cursive_font_family));
  fonts->set_generic(GenericFamily::Fantasy, std::move(o.fantasy_font_family));
  fonts->set_generic(GenericFamily::Monospace, std::move(o.monospace_font_family));

  std::shared_ptr<SvgEngine> engine(new SvgEngine);
  engine->default_font_family_ = std::move(o.default_font_family);
  engine->languages_ = std::move(o.languages);
  engine->style_sheet_ = std::move(o.style_sheet);
  engine->fonts_ = std::move(fonts);
  engine->default_width_ = width;
  engine->default_height_ = height;
  engine->dpi_ = dpi;
  engine->default_font_size_ = font_size;
  engine->shape_rendering_ = static_cast<uint8_t>(o.shape_rendering);
  engine->text_rendering_ = static_cast<uint8_t>(o.text_rendering);
  engine->image_rendering_ = static_cast<uint8_t>(o.image_rendering);
  return engine;
}

std::shared_ptr<SvgDocument> SvgEngine::parse_data(std::span<uint8_t> data) const { return parse(data); }

std::shared_ptr<SvgDocument> SvgEngine::parse_string(std::string svg) const {
  return parse(std::span(reinterpret_cast<uint8_t*>(svg.data()), svg.size()));
}

std::shared_ptr<SvgDocument> SvgEngine::parse(std::span<uint8_t> data) const {
  ReaderSettings settings;
  settings.dpi = dpi_;
  settings.default_font_size = default_font_size_;
  settings.default_width = default_width_;
  settings.default_height = default_height_;
  settings.default_font_family = default_font_family_;
  settings.languages = languages_;
  settings.style_sheet = style_sheet_;
  settings.fonts = fonts_;
  settings.shape_rendering = shape_rendering_;
  settings.text_rendering = text_rendering_;
  settings.image_rendering = image_rendering_;
  ParseBudget budget;
  try {
    std::shared_ptr<SvgDocument> document;
    platform::run_with_stack(kParseStackBytes, [&] {
      document = std::make_shared<SvgDocument>(read_svg(data, settings, budget), default_font_family_, fonts_);
    });
    return document;
  } catch (const ReadError& e) {
    std::string details = e.what();
    if (e.kind() == ReadError::Kind::ParsingFailed || e.kind() == ReadError::Kind::WorkLimit) details = "SVG data parsing failed cause " + details;
    throw SvgNativeError(SvgNativeError::InvalidSvg{std::move(details)});
  } catch (const std::bad_alloc&) {
    // What is built so far is freed on the way here, so the error itself has room.
    throw SvgNativeError(SvgNativeError::InvalidSvg{std::string(kTooLargeToRead)});
  }
}

// ---- document ----------------------------------------------------------------------------------

SvgDocument::SvgDocument(std::shared_ptr<const Tree> tree, std::string default_font_family,
                         std::shared_ptr<const FontDatabase> fonts)
    : tree_(std::move(tree)), default_font_family_(std::move(default_font_family)), fonts_(std::move(fonts)) {
  index_ids(tree_->root, ids_);
}

std::optional<SvgRect> SvgDocument::bounds(std::string id, SvgBoundsKind kind) const {
  if (id.empty()) return std::nullopt;
  auto found = ids_.find(id);
  if (found == ids_.end()) return std::nullopt;
  const Node* node = found->second;
  Box box;
  switch (kind) {
    case SvgBoundsKind::Geometry: box = node->object; break;
    case SvgBoundsKind::Stroke: box = node->stroke; break;
    case SvgBoundsKind::Layer:
      if (node->kind == Node::Kind::Group) {
        box = node->layer;
      } else {
        box = node->object;
        float w = box.right - box.left, h = box.bottom - box.top;
        if (!(w > 0) || !(h > 0)) return std::nullopt;
      }
      break;
  }
  float w = box.right - box.left, h = box.bottom - box.top;
  return SvgRect{box.left, box.top, w, h};
}

// The tree releases itself without recursing, so no stack of a known size is needed here.
SvgDocument::~SvgDocument() = default;

bool SvgDocument::has_text() const { return has_text_in(tree_->root); }

SvgSize SvgDocument::size() const { return SvgSize{tree_->width, tree_->height}; }

std::string SvgDocument::chosen_family(const std::string& list) const {
  std::vector<FontFamily> families;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string_view piece = trim_unicode_space(std::string_view(list).substr(start, comma - start));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    while (!piece.empty() && piece.front() == '\'') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '\'') piece.remove_suffix(1);
    piece = trim_unicode_space(piece);
    if (!piece.empty()) families.push_back(map_generic_family(std::string(piece)));
    start = comma + 1;
  }
  families.push_back(map_generic_family(default_font_family_));
  if (auto face = fonts_->query(families, 400, 5, FontStyle::Normal); face && !fonts_->faces()[*face].families.empty())
    return fonts_->faces()[*face].families.front();
  auto& first = families.front();
  return std::holds_alternative<GenericFamily>(first) ? fonts_->generic(std::get<GenericFamily>(first)) : std::get<std::string>(first);
}

namespace {

WriterOptions::Indent indent_of(SvgIndentKind k) {
  switch (k) {
    case SvgIndentKind::Spaces: return WriterOptions::Indent::Spaces;
    case SvgIndentKind::Tabs: return WriterOptions::Indent::Tabs;
    default: return WriterOptions::Indent::None;
  }
}

// The box of what the document visibly paints, leaving out full-canvas backgrounds.
void visible_content(const Node& group, float w, float h, Box& content, bool& any) {
  if (group.opacity == 0) return;
  auto take = [&](const Box& b) {
    if (!(b.left >= -w && b.top >= -h && b.right <= 2 * w && b.bottom <= 2 * h)) return;
    if (!any) {
      content = b;
      any = true;
      return;
    }
    content.left = std::min(content.left, b.left);
    content.top = std::min(content.top, b.top);
    content.right = std::max(content.right, b.right);
    content.bottom = std::max(content.bottom, b.bottom);
  };
  for (auto& c : group.children) {
    switch (c->kind) {
      case Node::Kind::Group: visible_content(*c, w, h, content, any); break;
      case Node::Kind::Path: {
        bool filled = c->fill && c->fill->opacity > 0, stroked = c->stroke_paint && c->stroke_paint->opacity > 0;
        if (!c->visible || !(filled || stroked)) break;
        const Box& b = c->stroke;
        if (filled && !stroked) {
          float rw = (b.right - b.left) / w, rh = (b.bottom - b.top) / h;
          if (rw >= 0.9f && rw <= 1.1f && rh >= 0.9f && rh <= 1.1f) break;  // a background
        }
        take(b);
        break;
      }
      case Node::Kind::Image:
        if (c->visible) take(c->stroke);
        break;
      case Node::Kind::Text: take(c->stroke); break;
    }
  }
}

// The length of the run of Unicode white space that ends at `end`.
size_t white_space_before(std::string_view s, size_t end) {
  size_t start = end;
  while (start > 0) {
    size_t lead = start - 1;
    while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80 && start - lead < 4) --lead;
    size_t len = 0;
    if (!is_white_space(code_point(s, lead, len)) || lead + len != start) break;
    start = lead;
  }
  return end - start;
}

pictor_ffi::GrownText fit_viewport(std::string_view text, const Tree& tree, double padding, char quote) {
  if (!(padding >= 0) || !std::isfinite(padding) || padding > 3.4028234663852886e38)
    invalid_options("expandViewportToContent padding must be finite, non-negative, and representable as f32");
  float w = tree.width, h = tree.height;
  Box content;
  bool any = false;
  visible_content(tree.root, w, h, content, any);
  if (!any) content = Box{0, 0, w, h};
  float p = static_cast<float>(padding);
  float left = content.left - p, top = content.top - p, right = content.right + p, bottom = content.bottom + p;
  for (float v : {left, top, right, bottom})
    if (!std::isfinite(v)) invalid_options("expandViewportToContent padding produces a non-finite viewport");
  float width = right - left, height = bottom - top;
  if (!std::isfinite(width) || !std::isfinite(height))
    invalid_options("expandViewportToContent padding produces a non-finite viewport");
  // A picture of no width or no height would not read back: the fit is refused instead.
  if (!(width > 0) || !(height > 0)) invalid_options("expandViewportToContent padding produces an empty viewport");
  size_t close = text.find('>');
  if (close == std::string::npos) invalid_options(std::string(kReaderName) + " writer produced an invalid SVG root");
  size_t xmlns = std::string_view(text).substr(0, close).find("xmlns=");
  if (xmlns == std::string::npos) invalid_options(std::string(kReaderName) + " writer produced an SVG root without xmlns");
  size_t ws = white_space_before(text, xmlns);
  std::string gap(text.substr(xmlns - ws, ws));
  std::string q(1, quote);
  pictor_ffi::GrownText out;
  out.reserve(text.size() + 64);
  out += "<svg" + gap + "width=" + q + shortest_float(width) + q + gap + "height=" + q + shortest_float(height) + q + gap +
         "viewBox=" + q + shortest_float(left) + " " + shortest_float(top) + " " + shortest_float(width) + " " +
         shortest_float(height) + q + gap;
  out.append(text.substr(xmlns));
  return out;
}

}  // namespace

pictor_ffi::GrownText SvgDocument::to_svg(SvgNativeWriteOptions o) const {
  if (o.coordinates_precision > 255) invalid_options("coordinatesPrecision must be at most 255");
  if (o.transforms_precision > 255) invalid_options("transformsPrecision must be at most 255");
  if (o.indent_kind == SvgIndentKind::Spaces && o.indent_spaces > 255) invalid_options("indent spaces must be at most 255");
  if (o.attributes_indent_kind == SvgIndentKind::Spaces && o.attributes_indent_spaces > 255)
    invalid_options("attributesIndent spaces must be at most 255");
  WriterOptions w;
  w.id_prefix = o.id_prefix.value_or("");
  w.text_as_paths = o.text_mode == SvgTextMode::Paths;
  w.coordinates_precision = o.coordinates_precision;
  w.transforms_precision = o.transforms_precision;
  w.quote = o.use_single_quote ? '\'' : '"';
  w.indent = indent_of(o.indent_kind);
  w.indent_spaces = o.indent_spaces;
  w.attributes_indent = indent_of(o.attributes_indent_kind);
  w.attributes_indent_spaces = o.attributes_indent_spaces;
  // In Preserve mode every written family list becomes the one family that it resolves to.
  if (!w.text_as_paths) w.font_family = [this](const std::string& list) { return chosen_family(list); };
  pictor_ffi::GrownText text;
  try {
    platform::run_with_stack(kParseStackBytes, [&] {
      text = write_svg(*tree_, w);
      if (o.expand_viewport_padding) text = fit_viewport(text.view(), *tree_, *o.expand_viewport_padding, w.quote);
    });
  } catch (const std::bad_alloc&) {
    invalid_options(kTooLargeToWrite);
  }
  return text;
}

}  // namespace pictor
