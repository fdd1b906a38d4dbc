#pragma once
// Test archives: hand-made ZIP bytes with every field under the test's control, and the zip tool.
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/base/native_text.h"

namespace brume::catalog::testing {

struct TempDir {
  std::filesystem::path path;
#ifdef _WIN32
  TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      path = std::filesystem::temp_directory_path() / quill::util::PathOfUtf8("brume-catalog-" + std::to_string(random()));
      if (std::filesystem::create_directory(path)) return;
    }
    throw std::runtime_error("no fresh temporary directory");
  }
#else
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "brume-catalog-XXXXXX").string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path = t;
  }
#endif
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A path as the text the catalog takes (UTF-8), and back.
inline std::string text_of(const std::filesystem::path& p) { return quill::util::Utf8OfPath(p); }
inline std::filesystem::path path_of(const std::string& text) { return quill::util::PathOfUtf8(text); }

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

// Whether `program` runs here: the helper tools of these fixtures exist on the build machine only.
inline bool tool_available(const std::string& program) {
#ifdef _WIN32
  return run(program + " --version >NUL 2>&1") == 0;
#else
  return run(program + " --version >/dev/null 2>&1") == 0;
#endif
}

// The zip tool's archive of the named files of `dir` (-X: no extra fields).
inline std::string zip_tool(const TempDir& dir, const std::vector<std::string>& names, const std::string& options = "-X -q") {
  std::string cmd = "cd '" + dir.path.string() + "' && rm -f out.zip && zip " + options + " out.zip";
  for (const auto& n : names) cmd += " '" + n + "'";
  if (run(cmd) != 0) throw std::runtime_error("zip failed: " + cmd);
  return read_file(dir.path / "out.zip");
}

inline std::string deflate_raw(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct ZipBuilder {
  struct Entry {
    std::string name, local_name, packed;
    uint16_t method = 0, flags = 0;
    uint32_t crc = 0;
    uint64_t size = 0;
    std::optional<uint32_t> compressed_override, declared_override;
  };
  std::vector<Entry> entries;
  std::string comment;
  std::string before_end;  // bytes between the central directory and the end record
  std::optional<uint16_t> total_override;

  ZipBuilder& add(const std::string& name, const std::string& data, bool deflated = false) {
    Entry e;
    e.name = e.local_name = name;
    e.method = deflated ? 8 : 0;
    e.packed = deflated ? deflate_raw(data) : data;
    e.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    e.size = data.size();
    entries.push_back(std::move(e));
    return *this;
  }

  static void le16(std::string& o, uint32_t v) { o += char(v & 0xff), o += char((v >> 8) & 0xff); }
  static void le32(std::string& o, uint32_t v) { le16(o, v & 0xffff), le16(o, v >> 16); }

  std::string build() const {
    std::string out, cd;
    for (const auto& e : entries) {
      const uint32_t offset = static_cast<uint32_t>(out.size());
      const uint32_t csize = e.compressed_override.value_or(static_cast<uint32_t>(e.packed.size()));
      const uint32_t usize = e.declared_override.value_or(static_cast<uint32_t>(e.size));
      le32(out, 0x04034b50), le16(out, 20), le16(out, e.flags), le16(out, e.method), le32(out, 0);
      le32(out, e.crc), le32(out, csize), le32(out, usize);
      le16(out, static_cast<uint32_t>(e.local_name.size())), le16(out, 0);
      out += e.local_name + e.packed;
      le32(cd, 0x02014b50), le16(cd, 20), le16(cd, 20), le16(cd, e.flags), le16(cd, e.method), le32(cd, 0);
      le32(cd, e.crc), le32(cd, csize), le32(cd, usize);
      le16(cd, static_cast<uint32_t>(e.name.size())), le16(cd, 0), le16(cd, 0), le16(cd, 0), le16(cd, 0), le32(cd, 0);
      le32(cd, offset);
      cd += e.name;
    }
    const uint32_t cd_offset = static_cast<uint32_t>(out.size());
    out += cd + before_end;
    const uint16_t n = total_override.value_or(static_cast<uint16_t>(entries.size()));
    le32(out, 0x06054b50), le16(out, 0), le16(out, 0), le16(out, n), le16(out, n);
    le32(out, static_cast<uint32_t>(cd.size())), le32(out, cd_offset), le16(out, static_cast<uint32_t>(comment.size()));
    return out + comment;
  }
};

}  // namespace brume::catalog::testing
