/*
 * Maps a registry source to its cache file, reads, writes and deletes that file, and decodes
 * downloaded bytes. Each cache call gets its file name from cache_entry_name, so the wording of
 * source_text is in effect a storage key: changing it leaves existing entries unreachable. The
 * reader cannot verify an entry, so it goes by who owns the file and, outside Windows, who may
 * write it. Failures come out as CatalogError, while a missing entry is an ordinary result for
 * both reading and deleting.
 */
#include "brume/ide/catalog/cache.h"

#include <openssl/evp.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>

#include "brume/ide/catalog/bundle.h"
#include "brume/ide/catalog/error.h"
#include "brume/ide/catalog/jsonc.h"
#include "brume/ide/core/file_read.h"
#include "brume/ide/core/io_error.h"
#include "brume/ide/core/private_files.h"

namespace brume::catalog {
namespace {

// These names become part of source_text, and so of the hash in the cache file name.
const char* format_name(RegistryFormat f) {
  switch (f) {
    case RegistryFormat::Json: return "JSON";
    case RegistryFormat::SignedZip: return "SIGNED_ZIP";
    default: return "AUTO";
  }
}

#ifdef _WIN32
std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '\\' || dir.back() == '/' ? dir + name : dir + "\\" + name;
}

// The strings hold UTF-8; going through u8string keeps Windows from reading them in its active
// code page.
std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
#else
std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string os_error(int err) { return core::io_error_from_errno(err).text; }
#endif

// Gives -1 for a character outside the alphabet. That includes '=', which the decoder deals with
// before it asks.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Creates each missing directory of `dir`, the new ones owner-only.
#ifdef _WIN32
void create_directories(const std::string& dir) {
  const std::filesystem::path target = utf8_path(dir);
  std::filesystem::path prefix = target.root_path();
  for (const auto& part : target.relative_path()) {
    prefix /= part;
    if (auto error = core::create_private_directory(utf8_text(prefix)); error && error->kind != core::IoKind::AlreadyExists)
      throw CatalogError("cannot create " + dir, error->text);
  }
  // An existing plain file also passes as AlreadyExists above, so the target itself must still
  // prove to be a directory.
  std::error_code ec;
  if (!std::filesystem::is_directory(target, ec))
    throw CatalogError("cannot create " + dir, ec ? ec.message() : std::string("it is not a directory"));
}
#else
// Tries each prefix in turn: "/a/b" gives "", "/a" and "/a/b", and the empty one is skipped.
// Directories that exist already are accepted and keep their mode.
void create_directories(const std::string& dir) {
  std::string path;
  size_t at = 0;
  while (at <= dir.size()) {
    size_t next = dir.find('/', at);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    at = next + 1;
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      throw CatalogError("cannot create " + dir, os_error(errno));
  }
  // mkdir reports EEXIST for a plain file too, so only this step shows that the target is a
  // directory. stat follows links, so a link to a directory will do.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw CatalogError("cannot create " + dir, os_error(errno));
  if (!S_ISDIR(st.st_mode)) throw CatalogError("cannot create " + dir, os_error(ENOTDIR));
}
#endif

}  // namespace

// The text must tell any two sources apart, since they would otherwise share a cache file; hence
// the format is part of it as well as the URL.
std::string source_text(const RegistrySource& source) {
  if (const auto* r = std::get_if<RemoteSource>(&source)) return "Remote(url=" + r->url + ", format=" + format_name(r->format) + ")";
  if (const auto* l = std::get_if<LocalSource>(&source)) return "Local(path=" + l->path + ")";
  if (const auto* i = std::get_if<InlineSource>(&source)) return "Inline(json=" + i->json + ")";
  if (std::holds_alternative<UnavailableSource>(source)) return "Unavailable";
  return "PendingRegion";
}

std::string cache_entry_name(const RegistrySource& source) {
  const std::string text = source_text(source);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string name = "registry-";
  // Each digest byte gives two digits, high half first, so the 32 bytes of SHA-256 become 64
  // characters that any file system accepts.
  for (unsigned i = 0; i < n; ++i) name += hex[d[i] >> 4], name += hex[d[i] & 15];
  return name + ".json";
}

// Each group of four symbols makes 24 bits and up to three bytes. "TWE=" has the values 19, 22 and
// 4 and one pad, so bits is 0x4D6100 and the output is "Ma". Empty input gives empty output.
std::string decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) throw CatalogError("the length " + std::to_string(text.size()) + " is no multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding is accepted only in the last two places of the last group; after the first '=' any
      // other symbol is an error.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) throw CatalogError("invalid padding at offset " + std::to_string(i + k));
      v[k] = base64_value(c);
      if (v[k] < 0) throw CatalogError("invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + " at offset " + std::to_string(i + k));
    }
    const uint32_t bits = static_cast<uint32_t>(v[0]) << 18 | v[1] << 12 | v[2] << 6 | v[3];
    // The bits that padding drops must be zero, so that each byte string has one accepted
    // spelling. "TWF=" would also give "Ma", but its bits are 0x4D6140 and the 0x40 left over is
    // refused.
    if ((pad == 1 && (bits & 0xFF)) || (pad == 2 && (bits & 0xFFFF)))
      throw CatalogError("invalid last symbol at offset " + std::to_string(i + 3 - pad));
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

DecodedRegistry handle_registry_bytes(RegistryFormat format, std::string_view bytes, const pgp::PublicKey& master) {
  // Only Auto looks at the bytes. With Json even bytes that begin with "PK" are decoded as JSON,
  // and with SignedZip other bytes fail as a bundle.
  const bool bundle = format == RegistryFormat::SignedZip || (format == RegistryFormat::Auto && bytes.size() >= 2 && bytes.substr(0, 2) == "PK");
  if (bundle) return verify_registry_bundle(bytes, master);
  return decode_registry(utf8_lossy(bytes));
}

std::optional<RegistryDocument> read_cache_entry(const std::string& dir, const RegistrySource& source) {
  const std::string path = join(dir, cache_entry_name(source));
  core::FileReadOptions options;
  options.follow_links = false;
#ifdef _WIN32
  // The file's access list is not read: an entry of another owner is refused.
  const core::FileRead file = core::read_regular_file(path, options);
  if (file.missing) return std::nullopt;
  if (file.error) throw CatalogError("cannot read " + path, file.error->text);
  // A refusal of kind PermissionDenied is how this check reports a foreign owner; other kinds mean
  // that the check itself failed, and keep their own text.
  if (auto foreign = core::check_owned_by_current_user(path)) {
    throw CatalogError("cannot read " + path, foreign->kind == core::IoKind::PermissionDenied
                                                  ? std::string("the cache entry belongs to another user") : foreign->text);
  }
#else
  // Gives the reason for a refusal, or none. Mode 0644 passes because others may only read; 0620
  // and 0602 are refused because someone else could have changed the content.
  options.check = [](const struct stat& st) -> std::optional<std::string> {
    if (!S_ISREG(st.st_mode)) return "the cache entry is not a regular file";
    if (st.st_uid != ::geteuid()) return "the cache entry belongs to another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "the cache entry is writable by group or others";
    return std::nullopt;
  };
  const core::FileRead file = core::read_regular_file(path, options);
  if (file.missing) return std::nullopt;
  if (file.error) throw CatalogError("cannot read " + path, file.error->text);
#endif
  const std::string& bytes = file.bytes;
  try {
    return decode_registry(utf8_lossy(bytes)).document;
  } catch (const CatalogError& e) {
    throw CatalogError("cannot decode " + path, e.text());
  }
}

void write_cache_entry(const std::string& dir, const RegistrySource& source, const RegistryDocument& doc) {
  // The directory has to exist before the atomic write can put a file there.
  create_directories(dir);
  if (auto error = core::write_file_atomically(join(dir, cache_entry_name(source)), encode_registry(doc)))
    throw CatalogError(error->text);
}

void delete_cache_entry(const std::string& dir, const RegistrySource& source) {
  const std::string path = join(dir, cache_entry_name(source));
#ifdef _WIN32
  std::error_code ec;
  // remove gives false both for a missing file and for a failure; only the error code tells them
  // apart, and a missing entry is fine.
  if (!std::filesystem::remove(utf8_path(path), ec) && ec) throw CatalogError("cannot delete " + path, ec.message());
#else
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw CatalogError("cannot delete " + path, os_error(errno));
#endif
}

}  // namespace brume::catalog
