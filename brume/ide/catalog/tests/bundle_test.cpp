// The signed registry bundle: structure checks on hand-made archives, then signatures, keys and
// certifications made by gpg in a throw-away home.
#include <gtest/gtest.h>

#include "brume/ide/catalog/bundle.h"
#include "brume/ide/catalog/build_settings.h"
#include "gpg_fixtures.h"

using namespace brume::catalog;
using namespace brume::catalog::testing;
namespace pgp = brume::pgp;

namespace {

std::string fault_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CatalogError& e) {
    return e.text();
  }
  return "(no fault)";
}

const pgp::PublicKey& master_key() {
  static const pgp::PublicKey key = read_master_key(read_file(GpgHome::data_dir() + "/master-public.asc"));
  return key;
}

std::string check(const std::string& bundle) { return check_registry_bundle(bundle, master_key()); }

ZipBuilder three(const std::string& registry = "{}") {
  ZipBuilder b;
  b.add("registry.json", registry, true).add("registry.json.asc", "sig").add("keys.gpg", "keys");
  return b;
}

// A frozen clock after the test master key was made: gpg refuses subkeys older than their primary.
const long kT0 = static_cast<long>(time(nullptr)) + 3600;
constexpr long kYear = 365L * 86400;

}  // namespace

TEST(BundleStructure, RefusesEachMalformedArchiveWithItsText) {
  std::vector<std::pair<std::string, std::string>> cases;
  cases.emplace_back("", "the registry bundle is not a ZIP archive: it has less than 22 bytes");
  cases.emplace_back(std::string(21, '\0'), "the registry bundle is not a ZIP archive: it has less than 22 bytes");
  {
    auto b = three();
    b.comment = "c";
    cases.emplace_back(b.build(),
                       "the registry bundle is not a ZIP archive without a comment: its last 22 bytes are no end of "
                       "central directory record");
  }
  {
    auto b = three();
    b.before_end = std::string("\x50\x4b\x06\x07", 4) + std::string(16, '\0');
    cases.emplace_back(b.build(), "the registry bundle is a ZIP64 archive");
    b.before_end.clear();
    b.total_override = 0xFFFF;
    cases.emplace_back(b.build(), "the registry bundle is a ZIP64 archive");
  }
  cases.emplace_back("XX" + three().build(),
                     "the central directory of the registry bundle does not end at its end of central directory record");
  {
    ZipBuilder b;
    for (int i = 0; i < 65; ++i) b.add("e" + std::to_string(i), "x");
    cases.emplace_back(b.build(), "the registry bundle has 65 entries, more than 64");
    b.entries.pop_back();
    cases.emplace_back(b.build(), "the registry bundle has no registry.json");  // 64 pass the structure check
  }
  {
    auto b = three();
    b.add("registry.json", "{}");
    cases.emplace_back(b.build(), "the registry bundle has two entries with one name");
  }
  {
    auto b = three();
    b.entries[0].declared_override = 16777217;
    cases.emplace_back(b.build(), "registry.json of the registry bundle has 16777217 bytes, more than 16777216");
  }
  {
    auto b = three(std::string(16 * 1024 * 1024 + 4096, ' '));
    b.entries[0].declared_override = 10;
    cases.emplace_back(b.build(), "registry.json of the registry bundle has more than 16777216 bytes");
  }
  {
    auto b = three();
    b.entries[1].declared_override = 1048577;
    cases.emplace_back(b.build(), "registry.json.asc of the registry bundle has 1048577 bytes, more than 1048576");
  }
  {
    auto b = three();
    b.entries.pop_back();
    cases.emplace_back(b.build(), "the registry bundle has no keys.gpg");
  }
  {
    auto b = three();
    b.entries[0].flags = 1;
    cases.emplace_back(b.build(), "cannot read registry.json of the registry bundle: the entry registry.json is encrypted");
  }
  {
    auto b = three();
    b.entries[0].crc ^= 1;
    cases.emplace_back(b.build(), "cannot read registry.json of the registry bundle: the CRC of registry.json does not match");
  }
  cases.emplace_back(three().build(), "the signature cannot be read: the data is neither binary OpenPGP nor an armoured block");
  for (const auto& [bytes, text] : cases) EXPECT_EQ(fault_of([&] { check(bytes); }), text) << bytes.size() << " bytes";
}

TEST(MasterKey, ReadsTheEmbeddedBareKey) {
  if (!tool_available("gpg")) GTEST_SKIP() << "gpg does not run here";
  GpgHome gpg;
  const pgp::PublicKey key = read_master_key(embedded_master_key_text());
  std::string hex;
  for (unsigned char c : key.fingerprint) hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
  EXPECT_EQ(hex, gpg.master);
  EXPECT_EQ(key.modulus_bits(), 3072u);

  const std::string full = gpg.export_keys(gpg.master, "--armor");
  EXPECT_EQ(fault_of([&] { read_master_key(full); }),
            "the embedded Velmora master key is not valid: the master key block holds more than the master key");
  EXPECT_EQ(fault_of([&] { read_master_key("-----BEGIN PGP SIGNATURE-----\n\nAAAA\n-----END PGP SIGNATURE-----\n"); }),
            "the embedded Velmora master key is not valid: the master key is not a public key block: unexpected armour "
            "block type PGP SIGNATURE");
}

TEST(SigningKeyParams, BoundsTheModulusAndVersion) {
  auto key_of_bits = [](size_t bits) {
    pgp::PublicKey k;
    k.version = 4;
    k.algorithm = 1;
    k.modulus.assign((bits + 7) / 8, '\xff');
    if (bits % 8) k.modulus[0] = static_cast<char>((1u << (bits % 8)) - 1);
    return k;
  };
  EXPECT_EQ(check_signing_key_params(key_of_bits(2048)), std::nullopt);
  EXPECT_EQ(check_signing_key_params(key_of_bits(100000)), std::nullopt);
  EXPECT_EQ(check_signing_key_params(key_of_bits(2047)), "the RSA key has 2047 bits, not 2048 to 100000");
  EXPECT_EQ(check_signing_key_params(key_of_bits(100001)), "the RSA key has 100001 bits, not 2048 to 100000");
  auto v3 = key_of_bits(2048);
  v3.version = 3;
  EXPECT_EQ(check_signing_key_params(v3), "the key version 3 is not 4");
  auto dsa = key_of_bits(2048);
  dsa.algorithm = 17;
  EXPECT_EQ(check_signing_key_params(dsa), "the key algorithm DSA is not RSA");
}

class SignedBundle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!tool_available("gpg")) return;
    g = new GpgHome();
    const std::string& m = g->master;
    good = g->add_subkey(m, "rsa2048 sign never", kT0);
    nosign = g->add_subkey(m, "rsa2048 sign never", kT0);
    expiring = g->add_subkey(m, "rsa2048 sign never", kT0);
    revoked = g->add_subkey(m, "rsa2048 sign never", kT0);
    sig_good = g->sign(good, kRegistry, "", kT0 + 100);
    sig_good_armored = g->sign(good, kRegistry, "--armor --digest-algo SHA512", kT0 + 100);
    sig_sha1 = g->sign(good, kRegistry, "--digest-algo SHA1", kT0 + 100);
    sig_other_bytes = g->sign(good, "{\"version\":\"2\"}", "", kT0 + 100);
    sig_nosign = g->sign(nosign, kRegistry, "", kT0 + 100);
    sig_expired = g->sign(expiring, kRegistry, "", kT0 + kYear);
    sig_revoked = g->sign(revoked, kRegistry, "", kT0 + 200);
    const auto subs = g->fingerprints(m, "sub");
    auto index = [&](const std::string& f) { return std::to_string(std::find(subs.begin(), subs.end(), f) - subs.begin() + 1); };
    // A new binding without the sign flag, one that expires a day after the subkey's creation, and a
    // revocation dated at the signature's time.
    g->edit(m, "key " + index(nosign) + "\nchange-usage\nS\nQ\nsave\n", kT0 + 10);
    g->gpg("--quick-set-expire " + m + " 1d " + expiring, kT0 + 10);
    g->edit(m, "key " + index(revoked) + "\nrevkey\ny\n0\n\ny\nsave\n", kT0 + 200);
    ring = keep_last_bindings(g->export_keys(m));

    // Another certificate with its own subkey, revoked by its own primary key.
    other = g->new_primary("Other <other@test.invalid>", "rsa2048 cert");
    const std::string other_sub = g->add_subkey(other, "rsa2048 sign never");
    sig_unknown = g->sign(other_sub, kRegistry);
    g->edit(other, "key 1\nrevkey\ny\n0\n\ny\nsave\n");
    foreign_revocation = signature_packet(g->export_keys(other), 0x28);

    primary_signer = g->new_primary("Primary <primary@test.invalid>", "rsa3072 sign");
    sig_by_primary = g->sign(primary_signer, kRegistry);
    small_primary = g->new_primary("Small <small@test.invalid>", "rsa1024 sign");
    sig_by_small = g->sign(small_primary, kRegistry);
  }
  static void TearDownTestSuite() { delete g; }
  void SetUp() override {
    if (!g) GTEST_SKIP() << "gpg does not run here";
  }

  static std::string bundle(const std::string& signatures, const std::string& keys, const std::string& registry = kRegistry) {
    TempDir dir;
    write_file(dir.path / "registry.json", registry);
    write_file(dir.path / "registry.json.asc", signatures);
    write_file(dir.path / "keys.gpg", keys);
    return zip_tool(dir, {"registry.json", "registry.json.asc", "keys.gpg"});
  }
  static std::string id(const std::string& fpr) { return fpr.substr(24); }

  static inline const std::string kRegistry = "{\"version\":\"1\",\"agents\":[]}";
  static inline GpgHome* g = nullptr;
  static inline std::string good, nosign, expiring, revoked, other, primary_signer, small_primary;
  static inline std::string sig_good, sig_good_armored, sig_sha1, sig_other_bytes, sig_nosign, sig_expired, sig_revoked,
      sig_unknown, sig_by_primary, sig_by_small, ring, foreign_revocation;
};

TEST_F(SignedBundle, AcceptsASubkeyThatTheMasterCertifies) {
  EXPECT_EQ(check(bundle(sig_good, ring)), kRegistry);
  EXPECT_EQ(check(bundle(sig_good_armored, g->export_keys(g->master, "--armor"))), kRegistry);
  // An unknown key's signature first does not stop a later good one.
  EXPECT_EQ(check(bundle(sig_unknown + sig_good, ring)), kRegistry);
  EXPECT_EQ(verify_registry_bundle(bundle(sig_good, ring), master_key()).document.version, "1");
}

TEST_F(SignedBundle, IgnoresARevocationThatTheMasterDidNotMake) {
  const std::string planted = insert_after_subkey(ring, 0, foreign_revocation);
  ASSERT_NE(planted, ring);
  EXPECT_EQ(check(bundle(sig_good, planted)), kRegistry);
}

TEST_F(SignedBundle, ListsWhySignaturesDidNotCount) {
  const std::string mid = id(g->master);
  const std::string prefix = "no key of the key ring signed the registry: ";
  struct Case {
    std::string signatures, keys, text;
  } cases[] = {
      {sig_sha1, ring, prefix + "a signature: the hash algorithm SHA1 is not SHA-256, SHA-384 or SHA-512"},
      {sig_unknown, ring, prefix + "a signature of the key " + id(g->fingerprints(other, "sub").at(0)) + ": the key ring has no such key"},
      {sig_nosign, ring, prefix + "the key " + id(nosign) + ": the master key " + mid + " does not certify it for signing"},
      {sig_expired, ring, prefix + "the key " + id(expiring) + ": it was expired at the time of the signature"},
      {sig_revoked, ring, prefix + "the key " + id(revoked) + ": it was revoked before the signature"},
      {sig_by_small, g->export_keys(small_primary),
       prefix + "the key " + id(small_primary) + ": the RSA key has 1024 bits, not 2048 to 100000"},
      {sig_sha1 + sig_nosign, ring,
       prefix + "a signature: the hash algorithm SHA1 is not SHA-256, SHA-384 or SHA-512; the key " + id(nosign) +
           ": the master key " + mid + " does not certify it for signing"},
      {"", ring, "the signature holds no signature"},
      {g->export_keys(g->master, "--armor"), ring,
       "the signature cannot be read: unexpected armour block type PGP PUBLIC KEY BLOCK"},
      {sig_good, "garbage", "the key ring cannot be read: the data is neither binary OpenPGP nor an armoured block"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of([&] { check(bundle(c.signatures, c.keys)); }), c.text);
}

TEST_F(SignedBundle, StopsAtAnAcceptablePrimaryKeyOrABadSignature) {
  EXPECT_EQ(fault_of([&] { check(bundle(sig_by_primary + sig_good, ring + g->export_keys(primary_signer))); }),
            "the primary key " + id(primary_signer) + " of the key ring signed the registry, and only a subkey may");
  // A signature that verifies does not end the loop: a later bad one still rejects the bundle.
  const std::string text = fault_of([&] { check(bundle(sig_good + sig_other_bytes, ring)); });
  EXPECT_EQ(text.rfind("the signature of the key " + id(good) + " does not verify over the registry: ", 0), 0u) << text;
}

// A bundle signed once by a subkey that the test master key certifies, kept in the tree so that the
// verification runs where gpg does not.
class CheckedInBundle : public ::testing::Test {
 protected:
  static std::string data(const std::string& name) { return read_file(GpgHome::data_dir() + "/" + name); }
  static std::string bundle(const std::string& registry, const std::string& signature, const std::string& keys) {
    return ZipBuilder().add("registry.json", registry, true).add("registry.json.asc", signature).add("keys.gpg", keys, true).build();
  }
  const std::string registry = data("signed-registry.json");
  const std::string signature = data("signed-registry.json.asc");
  const std::string keys = data("signed-keys.asc");
};

TEST_F(CheckedInBundle, VerifiesAndDecodesTheSignedRegistry) {
  ASSERT_FALSE(registry.empty());
  EXPECT_EQ(check(bundle(registry, signature, keys)), registry);
  const DecodedRegistry decoded = verify_registry_bundle(bundle(registry, signature, keys), master_key());
  ASSERT_EQ(decoded.document.agents.size(), 1u);
  EXPECT_EQ(decoded.document.agents[0].id, "fixture");
}

TEST_F(CheckedInBundle, RefusesAChangedRegistryOrARingWithoutTheSubkey) {
  std::string changed = registry;
  changed[changed.find("1.0.0")] = '2';
  const std::string text = fault_of([&] { check(bundle(changed, signature, keys)); });
  EXPECT_EQ(text.rfind("the signature of the key 3BA2E25949967072 does not verify over the registry: ", 0), 0u) << text;
  EXPECT_EQ(fault_of([&] { check(bundle(registry, signature, read_file(GpgHome::data_dir() + "/master-public.asc"))); }),
            "no key of the key ring signed the registry: a signature of the key 3BA2E25949967072: the key ring has no such key");
}
