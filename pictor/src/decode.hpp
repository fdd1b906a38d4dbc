// Byte-level decoding: gzip input, data URLs and the sizes of embedded raster images.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pictor {

inline constexpr size_t kMaxInflatedSize = 268435456;

bool is_gzip(const uint8_t* data, size_t size);

enum class InflateResult { Ok, Malformed, TooLarge };
// Inflates a gzip stream (members one after another) into `out`, stopping at `limit` bytes.
InflateResult inflate_gzip(const uint8_t* data, size_t size, size_t limit, std::vector<uint8_t>& out);

struct DataUrl {
  std::string mime;
  std::vector<uint8_t> bytes;
};
// Reads a `data:` URL; nullopt for any other reference or a malformed one.
std::optional<DataUrl> decode_data_url(std::string_view url);

enum class ImageFormat { Png, Jpeg, Gif, Webp, Svg };
struct RasterSize {
  uint32_t width = 0, height = 0;
};
std::optional<ImageFormat> sniff_image(const std::vector<uint8_t>& bytes, std::string_view mime);
// Reads the pixel size from the image header; nullopt for an unreadable image.
std::optional<RasterSize> raster_size(ImageFormat format, const std::vector<uint8_t>& bytes);

}  // namespace pictor
