#pragma once
// The signed registry bundle: a ZIP archive of registry.json, its detached signature
// registry.json.asc and the key ring keys.gpg, whose signing subkey the master key certifies.

#include <optional>
#include <string>
#include <string_view>

#include "brume/ide/catalog/error.h"
#include "brume/ide/catalog/openpgp.h"
#include "brume/ide/catalog/registry.h"
#include "brume/ide/catalog/zip_reader.h"

namespace brume::catalog {

inline constexpr uint64_t kRegistryEntryLimit = 16 * 1024 * 1024;
inline constexpr uint64_t kSignatureEntryLimit = 1024 * 1024;

// The bytes of registry.json once at least one signature over them holds. Throws CatalogError.
std::string check_registry_bundle(std::string_view bundle, const pgp::PublicKey& master);

// The checked registry.json decoded (as UTF-8 with replacement characters).
DecodedRegistry verify_registry_bundle(std::string_view bundle, const pgp::PublicKey& master);

std::string read_bundle_entry(const ZipArchive& archive, std::string_view name, uint64_t limit);
std::optional<std::string> check_signature_params(const pgp::Signature& sig);
std::optional<std::string> check_signing_key_params(const pgp::PublicKey& key);
bool signature_names_key(const pgp::Signature& sig, const pgp::PublicKey& key);

// The master key from its armoured text: a bare version 4 RSA primary key. Throws CatalogError with
// "the embedded Velmora master key is not valid".
pgp::PublicKey read_master_key(std::string_view armoured);

}  // namespace brume::catalog
