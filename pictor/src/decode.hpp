// Byte-level decoding: gzip input, data URLs and the sizes of embedded raster images.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pictor {

inline constexpr size_t kMaxInflatedSize = 268435456;

bool is_gzip(const uint8_t* data, size_t size);

// Bytes in one block of memory that grows in place where it can (large blocks are remapped, not copied).
class GrownBytes {
 public:
  GrownBytes() = default;
  GrownBytes(const GrownBytes&) = delete;
  GrownBytes& operator=(const GrownBytes&) = delete;
  ~GrownBytes() { std::free(data_); }

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void clear() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }
  // Room for `capacity` bytes in all (never less than the size); throws std::bad_alloc.
  void reserve(size_t capacity);
  void grow_by(size_t n) { size_ += n; }  // the next `n` bytes of the room, filled

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

enum class InflateResult { Ok, Malformed, TooLarge, NotKept };
// Inflates a gzip stream (members one after another) into `out`. At most `keep` bytes are kept; past
// them the stream is read on without keeping what it gives, to learn whether it is whole (NotKept,
// with its length in `inflated`) or longer than `limit` bytes (TooLarge). `out` is empty unless Ok.
InflateResult inflate_gzip(const uint8_t* data, size_t size, size_t keep, size_t limit, GrownBytes& out, size_t& inflated);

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
