/*
 * Checks a signed registry ZIP and hands back the registry only once a subkey certified by the
 * master key has signed it. check_registry_bundle works in a fixed order: the raw end record, the
 * ZIP reader, a comparison of the two, the three entries, then each signature against the key
 * ring. The ring travels inside the bundle, so being listed there proves nothing; a subkey counts
 * only through a binding made by the `master` argument. Most reasons against a signature are
 * collected while the others are tried, but two of them throw and end the whole check.
 */
#include "brume/ide/catalog/bundle.h"

#include <algorithm>

#include "brume/ide/catalog/jsonc.h"
#include "brume/ide/catalog/zip_reader.h"

namespace brume::catalog {
namespace {

// Checks on the raw bytes, before any ZIP reader parses them.
void check_structure(std::string_view b) {
  if (b.size() < 22) throw CatalogError("the registry bundle is not a ZIP archive: it has less than 22 bytes");
  // Without an archive comment the end record fills exactly the last 22 bytes, so it is expected
  // at one place and not searched for: in a bundle of 1000 bytes it must start at e = 978.
  const size_t e = b.size() - 22;
  if (le32(b, e) != 0x06054b50)
    throw CatalogError(
        "the registry bundle is not a ZIP archive without a comment: its last 22 bytes are no end of central directory "
        "record");
  const uint16_t disk = le16(b, e + 4), cd_disk = le16(b, e + 6), on_disk = le16(b, e + 8), total = le16(b, e + 10);
  const uint32_t cd_size = le32(b, e + 12), cd_offset = le32(b, e + 16);
  // ZIP64 marks fields it keeps elsewhere with all-ones values and puts a 20-byte locator just
  // before this record; either sign is enough to refuse. The test e >= 20 keeps e - 20 from
  // wrapping in a short file.
  if (disk == 0xFFFF || cd_disk == 0xFFFF || on_disk == 0xFFFF || total == 0xFFFF || cd_size == 0xFFFFFFFF ||
      cd_offset == 0xFFFFFFFF || (e >= 20 && le32(b, e - 20) == 0x07064b50))
    throw CatalogError("the registry bundle is a ZIP64 archive");
  if (le16(b, e + 20) != 0) throw CatalogError("the registry bundle has an archive comment");
  if (on_disk != total || disk != 0 || cd_disk != 0) throw CatalogError("the registry bundle spans several disks");
  // The sum needs 64 bits: with e = 978, an offset of 0xFFFFFFFE and a size of 980 would wrap to
  // 978 in 32 bits and pass.
  if (static_cast<uint64_t>(cd_offset) + cd_size != e)
    throw CatalogError("the central directory of the registry bundle does not end at its end of central directory record");
  if (total > 64) throw CatalogError("the registry bundle has " + std::to_string(total) + " entries, more than 64");
}

// Null when the signature names no key id; the caller then prints "?".
const std::array<uint8_t, 8>* first_issuer(const pgp::Signature& sig) {
  return sig.issuer_key_ids.empty() ? nullptr : &sig.issuer_key_ids.front();
}

struct Failures {
  std::vector<std::string> list;
  void add(std::string text) { list.push_back(std::move(text)); }
};

// Returns false and adds one reason to `failures` when this signature does not count, so that
// another may still do so. Throws when it names a supported primary key or does not verify over
// the registry, which ends the check whatever the other signatures say.
bool check_one_signature(const pgp::Signature& sig, const std::vector<pgp::Certificate>& ring,
                         const pgp::PublicKey& master, std::string_view registry, Failures& failures) {
  if (auto m = check_signature_params(sig)) {
    failures.add("a signature: " + *m);
    return false;
  }
  const pgp::Certificate* owner = nullptr;
  const pgp::Subkey* subkey = nullptr;
  // The first certificate with a key that the signature names wins. A match on its primary leaves
  // `subkey` null, which is how the code below tells the two cases apart.
  for (const auto& cert : ring) {
    if (signature_names_key(sig, cert.primary)) {
      owner = &cert;
      break;
    }
    auto it = std::find_if(cert.subkeys.begin(), cert.subkeys.end(),
                           [&](const pgp::Subkey& s) { return signature_names_key(sig, s.key); });
    if (it != cert.subkeys.end()) {
      owner = &cert;
      subkey = &*it;
      break;
    }
  }
  if (!owner) {
    const auto* issuer = first_issuer(sig);
    failures.add("a signature of the key " + (issuer ? pgp::key_id_text(*issuer) : std::string("?")) +
                 ": the key ring has no such key");
    return false;
  }
  if (!subkey) {
    const std::string id = pgp::key_id_text(owner->primary.key_id);
    if (auto m = check_signing_key_params(owner->primary)) {
      failures.add("the key " + id + ": " + *m);
      return false;
    }
    throw CatalogError("the primary key " + id + " of the key ring signed the registry, and only a subkey may");
  }
  const std::string id = pgp::key_id_text(subkey->key.key_id);
  if (auto m = check_signing_key_params(subkey->key)) {
    failures.add("the key " + id + ": " + *m);
    return false;
  }
  if (!sig.creation_time) {
    failures.add("a signature of the key " + id + ": it has no creation time");
    return false;
  }
  // Expiry and revocation are judged at the time the signature states, not by today's clock, so a
  // registry signed before its subkey expired can still be read later.
  const uint64_t t = *sig.creation_time;
  bool certified = false, expired = false;
  // One good binding is enough, so an unusable or expired one is passed over. A good one is a
  // subkey binding (0x18) that names the master key, carries the signing flag (0x02) and verifies
  // with the master key over this very subkey.
  for (const auto& binding : subkey->signatures) {
    if (!binding.interpretable() || binding.type != 0x18 || !signature_names_key(binding, master)) continue;
    if (!binding.key_flags || (*binding.key_flags & 0x02) == 0 || check_signature_params(binding)) continue;
    try {
      pgp::verify_subkey_signature(binding, master, subkey->key);
    } catch (const pgp::PgpError&) {
      continue;
    }
    // The expiration counts seconds from the creation of the subkey, and 0 means none. A subkey
    // created at 1000 with an expiration of 500 is expired for t = 1500 but not for t = 1499.
    if (binding.key_expiration && *binding.key_expiration != 0 &&
        static_cast<uint64_t>(subkey->key.creation_time) + *binding.key_expiration <= t) {
      expired = true;
      continue;
    }
    certified = true;
    break;
  }
  if (!certified) {
    failures.add(expired ? "the key " + id + ": it was expired at the time of the signature"
                         : "the key " + id + ": the master key " + pgp::key_id_text(master.key_id) +
                               " does not certify it for signing");
    return false;
  }
  // A revocation counts only when the master key made it over this subkey: anyone can append packets.
  for (const auto& revocation : subkey->signatures) {
    if (!revocation.interpretable() || revocation.type != 0x28) continue;
    // A revocation made after the signature does not undo it; one without a creation time is
    // treated as if it came before.
    if (revocation.creation_time && *revocation.creation_time > t) continue;
    try {
      pgp::verify_subkey_signature(revocation, master, subkey->key);
    } catch (const pgp::PgpError&) {
      continue;
    }
    failures.add("the key " + id + ": it was revoked before the signature");
    return false;
  }
  try {
    pgp::verify_data(sig, subkey->key, registry);
  } catch (const pgp::PgpError& e) {
    throw CatalogError("the signature of the key " + id + " does not verify over the registry", e.what());
  }
  return true;
}

}  // namespace

// Gives the reason for a refusal, or none when the parameters are accepted. It is applied to the
// registry's signatures and to subkey bindings alike.
std::optional<std::string> check_signature_params(const pgp::Signature& sig) {
  if (!sig.interpretable()) return "the signature version " + std::to_string(sig.version) + " is not supported";
  if (sig.hash_algorithm != 8 && sig.hash_algorithm != 9 && sig.hash_algorithm != 10)
    return "the hash algorithm " + pgp::hash_name(sig.hash_algorithm) + " is not SHA-256, SHA-384 or SHA-512";
  if (sig.key_algorithm != 1) return "the key algorithm " + pgp::key_algorithm_name(sig.key_algorithm) + " is not RSA";
  return std::nullopt;
}

std::optional<std::string> check_signing_key_params(const pgp::PublicKey& key) {
  if (key.version != 4) return "the key version " + std::to_string(key.version) + " is not 4";
  if (!key.is_rsa()) return "the key algorithm " + pgp::key_algorithm_name(key.algorithm) + " is not RSA";
  const size_t bits = key.modulus_bits();
  if (bits < 2048 || bits > 100000) return "the RSA key has " + std::to_string(bits) + " bits, not 2048 to 100000";
  return std::nullopt;
}

// A match on either a key id or a fingerprint is enough. It is only the signature's own claim and
// serves to pick a key; the proof comes from the verify calls. A key without a fingerprint must
// not match an empty one.
bool signature_names_key(const pgp::Signature& sig, const pgp::PublicKey& key) {
  for (const auto& id : sig.issuer_key_ids)
    if (id == key.key_id) return true;
  for (const auto& fpr : sig.issuer_fingerprints)
    if (!key.fingerprint.empty() && fpr == key.fingerprint) return true;
  return false;
}

std::string read_bundle_entry(const ZipArchive& archive, std::string_view name, uint64_t limit) {
  const ZipEntry* entry = archive.find(name);
  const std::string n(name);
  if (!entry) throw CatalogError("the registry bundle has no " + n);
  // The limit is applied to the declared size before anything is unpacked, and again to the bytes
  // obtained, since the declared size is only a statement in the archive.
  if (entry->uncompressed_size > limit)
    throw CatalogError(n + " of the registry bundle has " + std::to_string(entry->uncompressed_size) + " bytes, more than " +
                       std::to_string(limit));
  std::string bytes;
  try {
    bytes = archive.read(*entry, limit + 1);
  } catch (const ZipError& e) {
    throw CatalogError("cannot read " + n + " of the registry bundle", e.what());
  }
  if (bytes.size() > limit) throw CatalogError(n + " of the registry bundle has more than " + std::to_string(limit) + " bytes");
  return bytes;
}

std::string check_registry_bundle(std::string_view bundle, const pgp::PublicKey& master) {
  check_structure(bundle);
  ZipArchive archive = [&] {
    try {
      return ZipArchive::open(bundle);
    } catch (const ZipError& e) {
      throw CatalogError("the registry bundle is not a ZIP archive", e.what());
    }
  }();
  // The end record is read again at the place check_structure accepted, and the ZIP reader must
  // have come to the same directory. Otherwise the checks and the reader could be speaking of two
  // different archives.
  const uint32_t named_offset = le32(bundle, bundle.size() - 22 + 16);
  const uint16_t total = le16(bundle, bundle.size() - 22 + 10);
  if (archive.archive_start() != 0 || archive.central_directory_offset() != named_offset)
    throw CatalogError("the registry bundle has a central directory that its last end of central directory record does not name");
  // The reader finds entries by name, so a repeated name would be ambiguous. Four entries of which
  // two are called registry.json give 3 distinct names against a total of 4.
  if (archive.distinct_names() != total) throw CatalogError("the registry bundle has two entries with one name");

  const std::string registry = read_bundle_entry(archive, "registry.json", kRegistryEntryLimit);
  const std::string signature_file = read_bundle_entry(archive, "registry.json.asc", kSignatureEntryLimit);
  const std::string key_file = read_bundle_entry(archive, "keys.gpg", kSignatureEntryLimit);

  std::vector<pgp::Signature> signatures;
  try {
    signatures = pgp::read_signatures(pgp::dearmor(signature_file, {pgp::Armor::Signature}));
  } catch (const pgp::PgpError& e) {
    throw CatalogError("the signature cannot be read", e.what());
  }
  if (signatures.empty()) throw CatalogError("the signature holds no signature");
  std::vector<pgp::Certificate> ring;
  try {
    ring = pgp::read_certificates(pgp::dearmor(key_file, {pgp::Armor::PublicKeyBlock, pgp::Armor::ArmoredFile}));
  } catch (const pgp::PgpError& e) {
    throw CatalogError("the key ring cannot be read", e.what());
  }

  Failures failures;
  bool signed_ok = false;
  // The call stands to the left of || so that every signature is examined even after one has held;
  // the other way round, a later signature that must throw would be skipped.
  for (const auto& sig : signatures) signed_ok = check_one_signature(sig, ring, master, registry, failures) || signed_ok;
  if (!signed_ok) {
    std::string joined;
    for (const auto& f : failures.list) joined += (joined.empty() ? "" : "; ") + f;
    throw CatalogError("no key of the key ring signed the registry: " + joined);
  }
  return registry;
}

DecodedRegistry verify_registry_bundle(std::string_view bundle, const pgp::PublicKey& master) {
  // Decoding comes after the check because replacement characters change the text, while the
  // signature covers the exact bytes.
  return decode_registry(utf8_lossy(check_registry_bundle(bundle, master)));
}

pgp::PublicKey read_master_key(std::string_view armoured) {
  auto fail = [](CatalogError inner) -> CatalogError {
    return CatalogError("the embedded Velmora master key is not valid", inner.text());
  };
  std::vector<pgp::Certificate> certs;
  try {
    certs = pgp::read_certificates(pgp::dearmor(armoured, {pgp::Armor::PublicKeyBlock}));
    // Thrown as a PgpError so that the handler below wraps it like any other unreadable block.
    if (certs.size() != 1) throw pgp::PgpError("the block holds " + std::to_string(certs.size()) + " keys, not one");
  } catch (const pgp::PgpError& e) {
    throw fail(CatalogError("the master key is not a public key block", e.what()));
  }
  const auto& c = certs.front();
  // User ids, subkeys and direct signatures are refused rather than ignored, so the build must
  // embed the bare primary key.
  if (!c.direct_signatures.empty() || c.user_ids || c.user_attributes || !c.subkeys.empty())
    throw fail(CatalogError("the master key block holds more than the master key"));
  if (auto m = check_signing_key_params(c.primary))
    throw fail(CatalogError("the master key " + pgp::key_id_text(c.primary.key_id) + " is not supported: " + *m));
  return c.primary;
}

}  // namespace brume::catalog
