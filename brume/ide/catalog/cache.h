#pragma once
// Registry sources, the bytes of a download, and the registry cache: one file per source, named by
// the SHA-256 of the source's text form and holding the decoded document in compact JSON.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brume/ide/catalog/openpgp.h"
#include "brume/ide/catalog/registry.h"

namespace brume::catalog {

enum class RegistryFormat { Json, SignedZip, Auto };

struct RemoteSource {
  std::string url;
  RegistryFormat format = RegistryFormat::Auto;
  bool operator==(const RemoteSource&) const = default;
};
struct LocalSource {
  std::string path;
  bool operator==(const LocalSource&) const = default;
};
struct InlineSource {
  std::string json;
  bool operator==(const InlineSource&) const = default;
};
struct UnavailableSource {
  bool operator==(const UnavailableSource&) const = default;
};
struct PendingRegionSource {
  bool operator==(const PendingRegionSource&) const = default;
};
using RegistrySource = std::variant<RemoteSource, LocalSource, InlineSource, UnavailableSource, PendingRegionSource>;

std::string source_text(const RegistrySource& source);
// "registry-<sha256 hex of the text form>.json": the file name and the source's cache key.
std::string cache_entry_name(const RegistrySource& source);

// Standard padded base64, canonical: throws CatalogError with the decoder's message.
std::string decode_base64_strict(std::string_view text);

// A download's bytes by their format: bundles ("PK" for AUTO) are verified, other bytes decoded.
DecodedRegistry handle_registry_bytes(RegistryFormat format, std::string_view bytes, const pgp::PublicKey& master);

// The cached registry of `source` in `dir`: none when there is no entry. Throws CatalogError
// ("cannot read <file>", "cannot decode <file>"). An entry that is not a regular file of the user,
// or that group or others may write, is refused: the cache carries no signature.
std::optional<RegistryDocument> read_cache_entry(const std::string& dir, const RegistrySource& source);
// Creates the directory (owner-only) and writes the entry atomically with mode 0600.
void write_cache_entry(const std::string& dir, const RegistrySource& source, const RegistryDocument& doc);
void delete_cache_entry(const std::string& dir, const RegistrySource& source);

}  // namespace brume::catalog
