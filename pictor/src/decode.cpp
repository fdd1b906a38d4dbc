#include "pictor/src/decode.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "pictor/src/units.hpp"

namespace pictor {

bool is_gzip(const uint8_t* data, size_t size) { return size >= 2 && data[0] == 0x1F && data[1] == 0x8B; }

void GrownBytes::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  auto* grown = static_cast<uint8_t*>(std::realloc(data_, capacity));
  if (!grown) throw std::bad_alloc();
  data_ = grown;
  capacity_ = capacity;
}

namespace {

// The length that the last member of a gzip stream records for itself (modulo 2^32): the whole
// length of a stream of one honest member, and otherwise only a first guess.
size_t recorded_length(const uint8_t* data, size_t size) {
  if (size < 18) return 0;
  const uint8_t* p = data + size - 4;
  return size_t(p[0]) | size_t(p[1]) << 8 | size_t(p[2]) << 16 | size_t(p[3]) << 24;
}

}  // namespace

InflateResult inflate_gzip(const uint8_t* data, size_t size, size_t keep, size_t limit, GrownBytes& out, size_t& inflated) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return InflateResult::Malformed;
  out.clear();
  keep = std::min(keep, limit);
  z.next_in = const_cast<Bytef*>(data);
  // Inflated straight into the kept bytes, which grow geometrically from the length the stream
  // records; past `keep`, into a scratch chunk.
  size_t first_room = std::min(std::max<size_t>(recorded_length(data, size), 65536), keep);
  uint8_t scratch[65536];
  InflateResult result = InflateResult::Ok;
  size_t in_left = size, total = 0;
  for (;;) {
    uInt feed = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
    z.avail_in = feed;
    bool keeping = total < keep;
    if (keeping && out.size() == out.capacity())
      out.reserve(std::min(keep, out.capacity() ? out.capacity() * 2 : first_room));
    uint8_t* into = keeping ? out.data() + out.size() : scratch;
    size_t room = keeping ? std::min<size_t>(out.capacity() - out.size(), 1u << 30) : sizeof scratch;
    z.next_out = into;
    z.avail_out = static_cast<uInt>(room);
    int rc = inflate(&z, Z_NO_FLUSH);
    in_left -= feed - z.avail_in;
    size_t produced = room - z.avail_out;
    if (total + produced > limit) {
      result = InflateResult::TooLarge;
      break;
    }
    total += produced;
    if (keeping) out.grow_by(produced);
    if (rc == Z_STREAM_END) {
      if (in_left == 0) break;
      // Another gzip member follows.
      if (inflateReset(&z) != Z_OK) { result = InflateResult::Malformed; break; }
      continue;
    }
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && produced > 0)) {
      result = InflateResult::Malformed;
      break;
    }
    if (produced == 0 && in_left == 0 && z.avail_in == 0) {  // truncated stream
      result = InflateResult::Malformed;
      break;
    }
  }
  inflateEnd(&z);
  inflated = total;
  if (result == InflateResult::Ok && total > keep) result = InflateResult::NotKept;
  if (result != InflateResult::Ok) out.clear();
  return result;
}

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

std::optional<std::vector<uint8_t>> base64(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=' ) break;
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = base64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

std::vector<uint8_t> percent_decoded(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(static_cast<uint8_t>(s[i]));
    }
  }
  return out;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le24(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

}  // namespace

std::optional<DataUrl> decode_data_url(std::string_view url) {
  url = trim(url);
  if (url.size() < 5 || !equals_ignoring_ascii_case(url.substr(0, 5), "data:")) return std::nullopt;
  url.remove_prefix(5);
  size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = url.substr(0, comma), body = url.substr(comma + 1);
  DataUrl out;
  bool is_base64 = false;
  size_t semi = header.find(';');
  out.mime = std::string(trim(header.substr(0, semi)));
  for (auto& c : out.mime) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (semi != std::string_view::npos) {
    size_t next = header.find(';', semi + 1);
    if (equals_ignoring_ascii_case(trim(header.substr(semi + 1, next - semi - 1)), "base64")) is_base64 = true;
    semi = next;
  }
  if (is_base64) {
    auto bytes = base64(std::string(body.begin(), body.end()));
    if (!bytes) {
      auto decoded = percent_decoded(body);  // base64 text may itself be percent-encoded
      bytes = base64(std::string_view(reinterpret_cast<const char*>(decoded.data()), decoded.size()));
      if (!bytes) return std::nullopt;
    }
    out.bytes = std::move(*bytes);
  } else {
    out.bytes = percent_decoded(body);
  }
  return out;
}

std::optional<ImageFormat> sniff_image(const std::vector<uint8_t>& b, std::string_view mime) {
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return ImageFormat::Png;
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return ImageFormat::Jpeg;
  if (b.size() >= 6 && (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0))
    return ImageFormat::Gif;
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return ImageFormat::Webp;
  if (mime == "image/svg+xml") return ImageFormat::Svg;
  if (is_gzip(b.data(), b.size())) return ImageFormat::Svg;
  std::string_view text(reinterpret_cast<const char*>(b.data()), std::min<size_t>(b.size(), 4096));
  if (text.find("<svg") != std::string_view::npos) return ImageFormat::Svg;
  return std::nullopt;
}

std::optional<RasterSize> raster_size(ImageFormat format, const std::vector<uint8_t>& b) {
  switch (format) {
    case ImageFormat::Png:
      if (b.size() >= 24 && std::memcmp(b.data() + 12, "IHDR", 4) == 0) return RasterSize{be32(&b[16]), be32(&b[20])};
      return std::nullopt;
    case ImageFormat::Gif:
      if (b.size() >= 10) return RasterSize{le16(&b[6]), le16(&b[8])};
      return std::nullopt;
    case ImageFormat::Jpeg: {
      size_t i = 2;
      while (i + 9 < b.size()) {
        if (b[i] != 0xFF) return std::nullopt;
        uint8_t marker = b[i + 1];
        if (marker == 0xFF) { ++i; continue; }
        size_t len = size_t(b[i + 2]) << 8 | b[i + 3];
        bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof) return RasterSize{uint32_t(b[i + 7]) << 8 | b[i + 8], uint32_t(b[i + 5]) << 8 | b[i + 6]};
        i += 2 + len;
      }
      return std::nullopt;
    }
    case ImageFormat::Webp:
      if (b.size() >= 30 && std::memcmp(&b[12], "VP8 ", 4) == 0)
        return RasterSize{le16(&b[26]) & 0x3FFF, le16(&b[28]) & 0x3FFF};
      if (b.size() >= 25 && std::memcmp(&b[12], "VP8L", 4) == 0) {
        uint32_t bits = uint32_t(b[21]) | uint32_t(b[22]) << 8 | uint32_t(b[23]) << 16 | uint32_t(b[24]) << 24;
        return RasterSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
      }
      if (b.size() >= 30 && std::memcmp(&b[12], "VP8X", 4) == 0) return RasterSize{le24(&b[24]) + 1, le24(&b[27]) + 1};
      return std::nullopt;
    case ImageFormat::Svg: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace pictor
