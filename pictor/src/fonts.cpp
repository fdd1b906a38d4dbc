#include "pictor/src/fonts.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>

namespace pictor {

FontFamily map_generic_family(const std::string& name) {
  auto is = [&](const char* word) {
    size_t n = std::strlen(word);
    if (name.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (is("sans-serif") || is("ui-sans-serif") || is("system-ui")) return GenericFamily::SansSerif;
  if (is("serif") || is("ui-serif")) return GenericFamily::Serif;
  if (is("monospace") || is("ui-monospace")) return GenericFamily::Monospace;
  if (is("cursive")) return GenericFamily::Cursive;
  if (is("fantasy")) return GenericFamily::Fantasy;
  return name;
}

struct FontDatabase::Library {
  FT_Library ft = nullptr;
  Library() {
    if (FT_Init_FreeType(&ft) != 0) throw std::runtime_error("the font engine could not start");
  }
  ~Library() { FT_Done_FreeType(ft); }
};

FontDatabase::FontDatabase() : library_(std::make_unique<Library>()) {}
FontDatabase::~FontDatabase() = default;

namespace {

std::string utf16be_to_utf8(const FT_Byte* s, FT_UInt len) {
  std::string out;
  for (FT_UInt i = 0; i + 1 < len; i += 2) {
    uint32_t cp = uint32_t(s[i]) << 8 | s[i + 1];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < len) {
      uint32_t lo = uint32_t(s[i + 2]) << 8 | s[i + 3];
      if (lo >= 0xDC00 && lo < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) { out += static_cast<char>(0xC0 | cp >> 6); out += static_cast<char>(0x80 | (cp & 0x3F)); }
    else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// The names with one name id, English ones first, without repeats.
std::vector<std::string> names_with_id(FT_Face face, FT_UShort id) {
  std::vector<std::pair<int, std::string>> found;
  FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName n;
    if (FT_Get_Sfnt_Name(face, i, &n) != 0 || n.name_id != id) continue;
    std::string text;
    int rank;
    if (n.platform_id == TT_PLATFORM_MICROSOFT || n.platform_id == TT_PLATFORM_APPLE_UNICODE) {
      text = utf16be_to_utf8(n.string, n.string_len);
      rank = (n.platform_id == TT_PLATFORM_MICROSOFT && n.language_id == TT_MS_LANGID_ENGLISH_UNITED_STATES) ? 0 : 2;
    } else if (n.platform_id == TT_PLATFORM_MACINTOSH && n.encoding_id == TT_MAC_ID_ROMAN) {
      for (FT_UInt k = 0; k < n.string_len; ++k)
        if (n.string[k] < 0x80) text += static_cast<char>(n.string[k]);
      rank = n.language_id == TT_MAC_LANGID_ENGLISH ? 1 : 3;
    } else {
      continue;
    }
    if (!text.empty()) found.emplace_back(rank, std::move(text));
  }
  std::stable_sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [rank, text] : found)
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  return out;
}

std::optional<FaceInfo> read_face(FT_Library lib, const std::vector<uint8_t>& blob, uint32_t index) {
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(lib, blob.data(), static_cast<FT_Long>(blob.size()), index, &face) != 0) return std::nullopt;
  FaceInfo info;
  info.index = index;
  info.families = names_with_id(face, TT_NAME_ID_TYPOGRAPHIC_FAMILY);
  if (info.families.empty()) info.families = names_with_id(face, TT_NAME_ID_FONT_FAMILY);
  auto ps = names_with_id(face, TT_NAME_ID_PS_NAME);
  if (!ps.empty()) info.postscript_name = ps.front();
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2)); os2 && os2->version != 0xFFFF) {
    info.weight = static_cast<uint16_t>(std::clamp<int>(os2->usWeightClass, 1, 1000));
    info.stretch = static_cast<uint16_t>(std::clamp<int>(os2->usWidthClass, 1, 9));
    bool named_oblique = face->style_name && std::strstr(face->style_name, "Oblique");
    if (os2->fsSelection & (1 << 9)) info.style = FontStyle::Oblique;
    else if (os2->fsSelection & 1) info.style = named_oblique ? FontStyle::Oblique : FontStyle::Italic;
  } else if (face->style_flags & FT_STYLE_FLAG_ITALIC) {
    info.style = FontStyle::Italic;
  }
  FT_Done_Face(face);
  if (info.families.empty() || info.postscript_name.empty()) return std::nullopt;
  return info;
}

}  // namespace

size_t FontDatabase::load(std::vector<uint8_t> bytes) {
  auto blob = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  uint32_t count = 1;
  if (blob->size() >= 12 && std::memcmp(blob->data(), "ttcf", 4) == 0)
    count = uint32_t((*blob)[8]) << 24 | uint32_t((*blob)[9]) << 16 | uint32_t((*blob)[10]) << 8 | (*blob)[11];
  size_t before = faces_.size();
  if (!blob->empty()) {
    for (uint32_t i = 0; i < count; ++i) {
      auto face = read_face(library_->ft, *blob, i);
      if (!face) continue;
      face->blob = blobs_.size();
      faces_.push_back(std::move(*face));
    }
  }
  if (faces_.size() > before) blobs_.push_back(std::move(blob));
  return faces_.size() - before;
}

namespace {

bool equals_family(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// CSS font matching among the faces of one family: the closest stretch, then style, then weight.
std::optional<size_t> best_match(const std::vector<FaceInfo>& faces, const std::vector<size_t>& candidates,
                                 uint16_t weight, uint16_t stretch, FontStyle style) {
  if (candidates.empty()) return std::nullopt;
  auto stretch_cost = [&](uint16_t s) {
    if (s == stretch) return 0;
    if (stretch <= 5) return s < stretch ? stretch - s : 10 + s - stretch;
    return s > stretch ? s - stretch : 10 + stretch - s;
  };
  auto style_cost = [&](FontStyle s) {
    if (s == style) return 0;
    if (style == FontStyle::Normal) return s == FontStyle::Oblique ? 1 : 2;
    if (style == FontStyle::Italic) return s == FontStyle::Oblique ? 1 : 2;
    return s == FontStyle::Italic ? 1 : 2;
  };
  auto weight_cost = [&](uint16_t w) {
    int d = int(w) - int(weight);
    if (d == 0) return 0;
    if (weight >= 400 && weight <= 500) {
      if (d > 0 && w <= 500) return d;
      if (d < 0) return 1000 + -d;
      return 2000 + d;
    }
    if (weight < 400) return d < 0 ? -d : 1000 + d;
    return d > 0 ? d : 1000 - d;
  };
  size_t best = candidates.front();
  auto cost = [&](size_t i) {
    auto& f = faces[i];
    return std::tuple(stretch_cost(f.stretch), style_cost(f.style), weight_cost(f.weight));
  };
  for (size_t i : candidates)
    if (cost(i) < cost(best)) best = i;
  return best;
}

}  // namespace

std::optional<size_t> FontDatabase::query(const std::vector<FontFamily>& families, uint16_t weight, uint16_t stretch,
                                          FontStyle style) const {
  for (auto& family : families) {
    const std::string& name =
        std::holds_alternative<GenericFamily>(family) ? generic(std::get<GenericFamily>(family)) : std::get<std::string>(family);
    std::vector<size_t> candidates;
    for (size_t i = 0; i < faces_.size(); ++i)
      for (auto& f : faces_[i].families)
        if (equals_family(f, name)) {
          candidates.push_back(i);
          break;
        }
    if (auto best = best_match(faces_, candidates, weight, stretch, style)) return best;
  }
  return std::nullopt;
}

std::optional<size_t> select_face(const FontDatabase& fonts, const std::vector<std::string>& requested,
                                  const std::string& default_family, uint16_t weight, uint16_t stretch, FontStyle style) {
  std::vector<FontFamily> candidates;
  candidates.reserve(requested.size() + 1);
  for (auto& family : requested) candidates.push_back(map_generic_family(family));
  candidates.push_back(map_generic_family(default_family));
  return fonts.query(candidates, weight, stretch, style);
}

}  // namespace pictor
