#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "daemon/pgpverifier/master_key.h"
#include "daemon/pgpverifier/pgp_signatures_verifier.h"
#include "daemon/pgpverifier/rsa_check.h"
#include "daemon/pgpverifier/sha256_checksum_signature_verifier.h"
#include "kernel/base/whole_file.h"

namespace infra::pgpVerifier {
namespace {

namespace fs = std::filesystem;

// Fixtures made by make-fixtures.sh: a master key with signing sub-keys (RSA 2048, DSA, RSA 1024 and
// one revoked in three bundles), another master, a stranger's key, and signatures at one fixed time.
fs::path fixture(const std::string& name) { return fs::path(PGP_FIXTURES_DIR) / name; }

std::string slurp(const fs::path& path) { return quill::util::ReadWholeFile(path); }

std::string firstLine(const fs::path& path) {
  std::string text = slurp(path);
  return text.substr(0, text.find('\n'));
}

std::string keyIdOf(const fs::path& fingerprintFile) { return firstLine(fingerprintFile).substr(24); }

// The key ID as messages print it: hexadecimal without leading zeros.
std::string printedKeyIdOf(const fs::path& fingerprintFile) {
  std::string id = keyIdOf(fingerprintFile);
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  return id;
}

struct Messages : PgpSignaturesVerifierLogger {
  void info(const std::string& message) override { lines.push_back(message); }
  std::vector<std::string> lines;
};

struct Verification {
  Messages messages;
  PgpSignaturesVerifier verifier{messages};

  // Verifies the signature `signature` over the checksum file against `keys` and `master`.
  void verify(const std::string& signature, const std::string& keys = "keys.asc",
              const std::string& master = "master.asc", const fs::path& file = fixture("checksum.txt")) {
    std::ifstream sig(fixture(signature), std::ios::binary);
    std::ifstream bundle(fixture(keys), std::ios::binary);
    std::ifstream trusted(fixture(master), std::ios::binary);
    verifier.verifySignature(file, sig, bundle, trusted);
  }
};

template <class E>
std::string failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const E& failure) {
    return failure.what();
  }
  ADD_FAILURE() << "no failure of the expected kind";
  return {};
}

TEST(PgpSignaturesVerifierTest, AcceptsTheSubKeySignatureInEveryEncoding) {
  for (const char* signature : {"sig_sub.sig", "checksum.txt.asc", "sig_text.asc", "sig_sub_z1.sig", "sig_sub_z2.sig",
                                "sig_sub_z3.sig", "sig_stranger_then_sub.sig"}) {
    SCOPED_TRACE(signature);
    Verification v;
    EXPECT_NO_THROW(v.verify(signature));
    EXPECT_TRUE(v.messages.lines.empty());
  }
}

TEST(PgpSignaturesVerifierTest, RefusesSignaturesThatNoCertifiedSubKeyMade) {
  const std::string noMatch = "No keys matched signature for " + fixture("checksum.txt").string();
  struct Case {
    const char* signature;
    const char* keys;
    std::string info;  // the one line the verifier reports, if any
  };
  std::string weakLower = printedKeyIdOf(fixture("rsa1024.fpr"));
  for (char& c : weakLower) c = static_cast<char>(std::tolower(c));
  const Case cases[] = {
      {"sig_stranger.asc", "keys.asc", ""},
      {"sig_other_master.asc", "keys.asc", ""},
      {"sig_sha1.asc", "keys.asc",
       "Signature skipped: Only hashAlgorithms SHA256/384/512 are supported. See "
       "https://datatracker.ietf.org/doc/html/rfc4880#section-9.4"},
      {"sig_dsa.asc", "keys.asc",
       "Signature skipped: Only keyAlgorithm = 1 (RSA (Encrypt or Sign)) is supported. See "
       "https://datatracker.ietf.org/doc/html/rfc4880#section-9.1"},
      {"sig_rsa1024.asc", "keys.asc", "Key skipped: Only PGP Public Keys bits >= 2048. Key ID = " + weakLower},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature);
    Verification v;
    EXPECT_EQ(failureOf<quill::util::IllegalStateException>([&] { v.verify(c.signature, c.keys); }), noMatch);
    if (c.info.empty()) {
      EXPECT_TRUE(v.messages.lines.empty());
    } else {
      EXPECT_EQ(v.messages.lines, std::vector<std::string>{c.info});
    }
  }
}

// The binding keeps its hashed bytes, so only the parsed flags differ: the certification stays valid
// and the missing signing flag alone must refuse the sub-key.
TEST(PgpSignaturesVerifierTest, ABindingWithoutTheSigningFlagBindsNothing) {
  const auto rings = parseKeyRings(slurp(fixture("keys.asc")));
  ASSERT_FALSE(rings.empty());
  const std::vector<PublicKey>& ring = rings.front();
  ASSERT_TRUE(ring.front().isMaster);
  const PublicKey& master = ring.front();
  const uint64_t subKeyId = std::stoull(keyIdOf(fixture("subkey.fpr")), nullptr, 16);
  const auto found = std::find_if(ring.begin(), ring.end(), [&](const PublicKey& key) { return key.keyId == subKeyId; });
  ASSERT_NE(found, ring.end());
  Messages messages;
  const PgpSignaturesVerifier verifier(messages);
  EXPECT_TRUE(verifier.isSubKeyForSigning(*found, master));
  const std::optional<uint32_t> withoutSigning[] = {0x0c, 0x01, 0x20, std::nullopt};  // encrypt, certify, authenticate, none
  for (const auto& flags : withoutSigning) {
    PublicKey subKey = *found;
    for (auto& binding : subKey.signatures) {
      if (binding.type == 0x18) binding.keyFlags = flags;
    }
    EXPECT_FALSE(verifier.isSubKeyForSigning(subKey, master)) << flags.value_or(0);
  }
}

TEST(PgpSignaturesVerifierTest, ASignatureByThePrimaryKeyFailsAsNoSubKey) {
  Verification v;
  EXPECT_EQ(failureOf<quill::util::IllegalArgumentException>([&] { v.verify("sig_primary.asc"); }),
            "Key " + printedKeyIdOf(fixture("master.fpr")) + " must be a sub key");
}

TEST(PgpSignaturesVerifierTest, ARevocationCountsUpToTheSignaturesOwnSecond) {
  struct Case {
    const char* keys;
    bool revoked;
  };
  for (const Case c : {Case{"keys_revoked_before.asc", true}, Case{"keys_revoked_at.asc", true},
                       Case{"keys_revoked_after.asc", false}, Case{"keys.asc", false}}) {
    SCOPED_TRACE(c.keys);
    Verification v;
    if (!c.revoked) {
      EXPECT_NO_THROW(v.verify("sig_revocable.asc", c.keys));
      continue;
    }
    EXPECT_THROW(v.verify("sig_revocable.asc", c.keys), quill::util::IllegalStateException);
    ASSERT_EQ(v.messages.lines.size(), 1u);
    EXPECT_TRUE(v.messages.lines[0].starts_with("Key (ID:")) << v.messages.lines[0];
    EXPECT_TRUE(v.messages.lines[0].ends_with(") was revoked before signature timestamp"));
  }
}

TEST(PgpSignaturesVerifierTest, OneBadSignatureFailsEvenAfterAGoodOne) {
  Verification v;
  EXPECT_EQ(failureOf<quill::util::IllegalStateException>([&] { v.verify("sig_sub_then_bad.sig"); }),
            "Signature verification failed for " + fixture("checksum.txt").string());
  Verification other;  // the right signature over another file
  EXPECT_THROW(other.verify("sig_sub.sig", "keys.asc", "master.asc", fixture("archive.bin")),
               quill::util::IllegalStateException);
}

TEST(PgpSignaturesVerifierTest, TrustedKeyAndSignatureStreamsAreChecked) {
  Verification v;
  EXPECT_EQ(failureOf<quill::util::IllegalStateException>([&] { v.verify("sig_sub.sig", "keys.asc", "master_full.asc"); }),
            "Some leftovers in the stream after reading PublicKeyPacket");
  // A master that did not certify the sub-key.
  EXPECT_THROW(v.verify("sig_sub.sig", "keys.asc", "other_master.asc"), quill::util::IllegalStateException);
  std::istringstream empty;
  std::ifstream bundle(fixture("keys.asc"));
  std::ifstream trusted(fixture("master.asc"));
  EXPECT_EQ(failureOf<quill::util::IllegalStateException>(
                [&] { v.verifier.verifySignature(fixture("checksum.txt"), empty, bundle, trusted); }),
            "PGP signature stream is empty");
}

TEST(PgpSignaturesVerifierTest, CompressedDataInflatesOnlyUpToItsCap) {
  Verification v;
  const std::string message = failureOf<PgpFormatException>([&] { v.verify("sig_bomb.sig"); });
  EXPECT_NE(message.find("inflates beyond 1048576 bytes"), std::string::npos) << message;
}

// A compressed body cut short fails, also when only the stream's trailer is cut (all of its content
// would come out); a damaged stream header fails.
TEST(PgpSignaturesVerifierTest, CutOrDamagedCompressedDataFails) {
  struct Case {
    const char* packet;
    char damagedSecondByte;  // the body's first byte names the algorithm
  };
  const std::string plain = slurp(fixture("sig_sub.sig"));
  for (const Case c : {Case{"sig_sub_z1.sig", '\x07'}, Case{"sig_sub_z2.sig", '\x00'}, Case{"sig_sub_z3.sig", 'X'}}) {
    SCOPED_TRACE(c.packet);
    const std::string packets = slurp(fixture(c.packet));
    PacketReader reader(packets);
    const std::string body = reader.next().value().body;
    EXPECT_EQ(decompress(body), plain);
    for (size_t length = 1; length < body.size(); length += 5) {
      EXPECT_THROW(decompress(body.substr(0, length)), PgpFormatException) << "cut at " << length;
    }
    EXPECT_EQ(failureOf<PgpFormatException>([&] { decompress(body.substr(0, body.size() - 1)); }), "Truncated compressed OpenPGP data");
    std::string damaged = body;
    damaged[1] = c.damagedSecondByte;
    EXPECT_THROW(decompress(damaged), PgpFormatException);
  }
}

// Every prefix of real signature and key data fails cleanly (a signature, one packet, always fails; a
// key ring cut between packets is still a ring); a header that claims more bytes than there are
// fails before anything is allocated for it.
TEST(PgpSignaturesVerifierTest, TruncatedAndOverlongInputsFailCleanly) {
  for (const char* name : {"sig_sub.sig", "sig_sub_z2.sig"}) {
    const std::string decoded = slurp(fixture(name));
    for (size_t length = 1; length < decoded.size(); length += 7) {
      std::istringstream in(decoded.substr(0, length));
      EXPECT_THROW(PgpSignaturesVerifier::getSignaturesFromFile(in), PgpFormatException) << name << " cut at " << length;
    }
  }
  const std::string keys = decodeArmoredOrBinary(slurp(fixture("keys.asc")));
  for (size_t length = 1; length < keys.size(); length += 7) {
    try {
      parseKeyRings(keys.substr(0, length));
    } catch (const quill::util::Error&) {
    }
  }
  const std::string claimsFourGigabytes("\xC2\xFF\xFF\xFF\xFF\xFF\x04", 7);
  std::istringstream in(claimsFourGigabytes);
  EXPECT_THROW(PgpSignaturesVerifier::getSignaturesFromFile(in), PgpFormatException);
  const std::string mpiTooLong("\x04\x00\x00\x00\x00\x01\xFF\xFF\x01", 9);
  EXPECT_THROW(parsePublicKey(Packet{kPublicKeyTag, mpiTooLong}), PgpFormatException);
}

std::string mpi(const std::string& bigEndian) {
  const size_t bits = bigEndian.size() * 8;
  return std::string{static_cast<char>(bits >> 8), static_cast<char>(bits & 0xff)} + bigEndian;
}

TEST(PgpSignaturesVerifierTest, KeyFormatNamesTheKeyInLowerCase) {
  std::string modulus(256, '\x5a');
  modulus[0] = '\xc0';
  modulus.replace(248, 8, std::string("\x00\x0a\xbc\xde\xf0\x12\x34\x56", 8));
  const std::string v3 = std::string("\x03\x00\x00\x00\x00\x00\x00\x01", 8) + mpi(modulus) + mpi("\x01\x00\x01");
  const PublicKey old = parsePublicKey(Packet{kPublicKeyTag, v3});
  EXPECT_EQ(PgpSignaturesVerifier::checkPublicKeyFormat(old),
            "Only PGP Public Keys version 4 are supported. Key ID = abcdef0123456");
  EXPECT_EQ(PgpSignaturesVerifier::toKeyIdString(0x000ABCDEF0123456ull), "ABCDEF0123456");

  std::istringstream master{std::string(VELMORA_DOWNLOADS_PGP_MASTER_PUBLIC_KEY)};
  const PublicKey key = PgpSignaturesVerifier::getTrustedMasterKey(master);
  EXPECT_EQ(key.bitStrength, 3072);
  EXPECT_TRUE(key.isMaster);
  EXPECT_EQ(VELMORA_DOWNLOADS_PGP_MASTER_PUBLIC_KEY.size(), 623u);
}

// OpenSSL refuses RSA moduli above 16,384 bits; such a key never verifies anything.
TEST(PgpSignaturesVerifierTest, AnRsaKeyAboveOpenSslsLimitNeverVerifies) {
  PublicKey huge;
  huge.version = 4;
  huge.algorithm = 1;
  huge.rsaModulus = std::string(20000 / 8, '\xff');
  huge.rsaExponent = "\x01\x00\x01";
  huge.bitStrength = 20000;
  Signature signature;
  signature.version = 4;
  signature.type = 0;
  signature.keyAlgorithm = 1;
  signature.hashAlgorithm = 8;
  signature.rsaValue = std::string(100, '\x01');
  EXPECT_FALSE(verifyDocumentSignature(signature, huge, fixture("archive.bin")));
  PublicKey dsa = huge;
  dsa.algorithm = 17;  // a key that is not RSA is refused before any RSA arithmetic
  EXPECT_FALSE(verifyDocumentSignature(signature, dsa, fixture("archive.bin")));
}

struct ChecksumCase {
  const char* checksum;
  const char* failure;  // the start of the failure's message; none: accepted
};

TEST(Sha256ChecksumSignatureVerifierTest, ChecksumFileFormsAndDigests) {
  const ChecksumCase cases[] = {
      {"checksum.txt", nullptr},  // binary-mode '*' before the name
      {"cs_crlf.txt", nullptr},
      {"cs_space.txt", "Checksum file does not match regex '"},
      {"cs_two.txt", "Checksum file does not match regex '"},
      {"cs_upper.txt", "Checksum file does not match regex '"},
      {"cs_other.txt", "Expected file name 'archive.bin', but got 'other.bin' in checksum file: ~~~"},
      {"cs_wrongsum.txt", "Failed to verify SHA-256 checksum for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checksum);
    Messages messages;
    PgpSignaturesVerifier pgp(messages);
    Sha256ChecksumSignatureVerifier verifier(pgp);
    std::ifstream bundle(fixture("keys.asc"));
    std::ifstream trusted(fixture("master.asc"));
    const fs::path checksum = fixture(c.checksum);
    auto run = [&] {
      verifier.verifyChecksumAndSignature(fixture("archive.bin"), fixture(std::string(c.checksum) + ".asc"), checksum,
                                          "archive.bin", bundle, trusted);
    };
    if (!c.failure) {
      EXPECT_NO_THROW(run());
      continue;
    }
    const std::string message = failureOf<quill::util::IllegalStateException>(run);
    EXPECT_TRUE(message.starts_with(c.failure)) << message;
    if (message.starts_with("Checksum") || message.starts_with("Expected")) {
      EXPECT_TRUE(message.ends_with("~~~" + slurp(checksum) + "~~~"));
    }
    if (message.starts_with("Failed to verify")) {
      const std::string actual =
          Sha256ChecksumSignatureVerifier::toHexString(Sha256ChecksumSignatureVerifier::getFileDigest(fixture("archive.bin")));
      EXPECT_EQ(message, "Failed to verify SHA-256 checksum for " + fixture("archive.bin").string() +
                             "\n\nThe actual value is " + actual + ",\nbut " + firstLine(checksum).substr(0, 64) +
                             " was expected");
    }
  }
}

TEST(Sha256ChecksumSignatureVerifierTest, AnUnsignedChecksumFileIsNeverRead) {
  Messages messages;
  PgpSignaturesVerifier pgp(messages);
  Sha256ChecksumSignatureVerifier verifier(pgp);
  std::ifstream bundle(fixture("keys.asc"));
  std::ifstream trusted(fixture("master.asc"));
  // The other checksum file's signature does not cover this one.
  EXPECT_EQ(failureOf<quill::util::IllegalStateException>([&] {
              verifier.verifyChecksumAndSignature(fixture("archive.bin"), fixture("cs_other.txt.asc"),
                                                  fixture("checksum.txt"), "archive.bin", bundle, trusted);
            }),
            "Signature verification failed for " + fixture("checksum.txt").string());
}

// What the signature covers is what names the digest: the checksum file is opened once, for both.
TEST(Sha256ChecksumSignatureVerifierTest, TheChecksumFileIsReadOnce) {
  const fs::path checksum = fs::temp_directory_path() / ("checksum-" + std::to_string(::getpid()) + ".txt");
  fs::copy_file(fixture("checksum.txt"), checksum, fs::copy_options::overwrite_existing);
  const int watch = ::inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, checksum.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE), 0);
  Messages messages;
  PgpSignaturesVerifier pgp(messages);
  Sha256ChecksumSignatureVerifier verifier(pgp);
  std::ifstream bundle(fixture("keys.asc"));
  std::ifstream trusted(fixture("master.asc"));
  EXPECT_NO_THROW(verifier.verifyChecksumAndSignature(fixture("archive.bin"), fixture("checksum.txt.asc"), checksum,
                                                      "archive.bin", bundle, trusted));
  // An open's event is queued before the open returns, so all of them are here. Reads and closes are
  // watched too, as inotify folds an event into an unread one just like it.
  int opens = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t size; (size = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->mask & IN_OPEN) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  EXPECT_EQ(opens, 1);
  ::close(watch);
  fs::remove(checksum);
}

// Revocations and a cut compressed packet made by gpg while the test runs (make-revocation-cases.sh):
// a sub-key revoked before the signing time, the master key revoked in the bundle, and a signature
// wrapped in a ZLIB packet of our own that lacks only the stream's trailer.
class RevocationsMadeNow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vpgp-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    const std::string script = (fs::path(PGP_FIXTURES_DIR).parent_path() / "make-revocation-cases.sh").string();
    made_ = std::system(("sh '" + script + "' '" + dir_.string() + "' >/dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void SetUp() override { ASSERT_TRUE(made_) << "gpg could not make the cases"; }

  // Verifies `signature` (bytes) over data.txt against the bundle `keys` and the bare master key.
  static void verify(Messages& messages, const std::string& signature, const std::string& keys) {
    PgpSignaturesVerifier verifier(messages);
    std::istringstream sig(signature);
    std::ifstream bundle(dir_ / keys, std::ios::binary);
    std::ifstream trusted(dir_ / "master.asc", std::ios::binary);
    verifier.verifySignature(dir_ / "data.txt", sig, bundle, trusted);
  }
  // One new-format compressed-data packet (algorithm 2, ZLIB) around `packets`.
  static std::string zlibPacket(const std::string& packets) {
    uLongf size = compressBound(packets.size());
    std::string packed(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(packets.data()),
                        packets.size(), 6),
              Z_OK);
    packed.resize(size);
    const std::string body = "\x02" + packed;
    const uint32_t length = static_cast<uint32_t>(body.size());
    return std::string{'\xC8', '\xFF', static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)} +
           body;
  }

  static inline fs::path dir_;
  static inline bool made_ = false;
};

TEST_F(RevocationsMadeNow, ARevokedSubKeySignsNothingWhileTheKeptOneStillDoes) {
  Messages kept;
  EXPECT_NO_THROW(verify(kept, slurp(dir_ / "kept.sig"), "keys_subkey_revoked.asc"));
  Messages revoked;
  EXPECT_EQ(failureOf<quill::util::IllegalStateException>([&] { verify(revoked, slurp(dir_ / "revoked.sig"), "keys_subkey_revoked.asc"); }),
            "No keys matched signature for " + (dir_ / "data.txt").string());
  EXPECT_EQ(revoked.lines, std::vector<std::string>{"Key (ID:" + printedKeyIdOf(dir_ / "revoked.fpr") + ") was revoked before signature timestamp"});
}

// Only the trusted master key certifies; a revocation of the bundle's copy of the master plays no part.
TEST_F(RevocationsMadeNow, TheBundlesRevokedMasterKeyDoesNotMatter) {
  Messages messages;
  EXPECT_NO_THROW(verify(messages, slurp(dir_ / "kept.sig"), "keys_master_revoked.asc"));
  EXPECT_TRUE(messages.lines.empty());
}

TEST_F(RevocationsMadeNow, ACompressedSignatureLackingOnlyItsTrailerIsRefused) {
  const std::string whole = zlibPacket(slurp(dir_ / "kept.sig"));
  Messages messages;
  EXPECT_NO_THROW(verify(messages, whole, "keys_subkey_revoked.asc"));
  std::string cut = whole.substr(0, whole.size() - 4);  // the Adler-32 trailer
  const uint32_t length = static_cast<uint32_t>(cut.size() - 6);
  for (int i = 0; i < 4; ++i) cut[2 + i] = static_cast<char>(length >> (24 - 8 * i));
  EXPECT_EQ(failureOf<PgpFormatException>([&] { verify(messages, cut, "keys_subkey_revoked.asc"); }), "Truncated compressed OpenPGP data");
}

}  // namespace
}  // namespace infra::pgpVerifier
