#pragma once
// Hashing and RSA PKCS#1 v1.5 checks of OpenPGP signatures (OpenSSL).

#include <filesystem>
#include <string>
#include <string_view>

#include "daemon/pgpverifier/packets.h"

namespace infra::pgpVerifier {

// Whether `signature` (a document signature, type 0x00 or 0x01) by `key` covers the file's bytes;
// read in chunks of 16,384 bytes.
bool verifyDocumentSignature(const Signature& signature, const PublicKey& key, const std::filesystem::path& file);
// The same over bytes already in memory.
bool verifyDocumentSignature(const Signature& signature, const PublicKey& key, std::string_view content);
// Whether `signature` binds `subKey` to `masterKey` (over both key packets).
bool verifySubkeyBinding(const Signature& signature, const PublicKey& masterKey, const PublicKey& subKey);

}  // namespace infra::pgpVerifier
