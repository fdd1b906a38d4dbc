// The engine's font database: faces read only from font files handed over as bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pictor {

enum class GenericFamily { Serif, SansSerif, Cursive, Fantasy, Monospace };

// A family as a font query names it: a generic class or a named family.
using FontFamily = std::variant<GenericFamily, std::string>;

// The generic family mapping: the class for a keyword (ASCII case-insensitive), else the name as it came.
FontFamily map_generic_family(const std::string& name);

enum class FontStyle { Normal, Italic, Oblique };

struct FaceInfo {
  std::vector<std::string> families;  // typographic family names, else family names
  std::string postscript_name;
  uint16_t weight = 400;
  uint16_t stretch = 5;  // 1 ultra-condensed .. 9 ultra-expanded
  FontStyle style = FontStyle::Normal;
  size_t blob = 0;       // index into the database's blobs
  uint32_t index = 0;    // face index inside the blob
};

class FontDatabase {
 public:
  FontDatabase();
  ~FontDatabase();
  FontDatabase(const FontDatabase&) = delete;
  FontDatabase& operator=(const FontDatabase&) = delete;

  // Reads the faces of one font file or collection; returns how many were added.
  size_t load(std::vector<uint8_t> blob);

  void set_generic(GenericFamily g, std::string family) { generic_[static_cast<int>(g)] = std::move(family); }
  const std::string& generic(GenericFamily g) const { return generic_[static_cast<int>(g)]; }

  const std::vector<FaceInfo>& faces() const { return faces_; }
  const std::vector<uint8_t>& blob(size_t i) const { return *blobs_[i]; }

  // The best face of the first candidate family that has one (by stretch, style, then weight).
  std::optional<size_t> query(const std::vector<FontFamily>& families, uint16_t weight, uint16_t stretch,
                              FontStyle style) const;

 private:
  struct Library;
  std::unique_ptr<Library> library_;
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> blobs_;
  std::vector<FaceInfo> faces_;
  std::string generic_[5];
};

// The engine's font choice for a run of text: the families it asks for (generic keywords as their
// class, other names through the generic family mapping), then the default family as the last
// candidate; the first candidate with a matching face wins.
std::optional<size_t> select_face(const FontDatabase& fonts, const std::vector<std::string>& requested,
                                  const std::string& default_family, uint16_t weight, uint16_t stretch, FontStyle style);

}  // namespace pictor
