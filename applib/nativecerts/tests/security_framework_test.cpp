#include <gtest/gtest.h>

#include <set>

#include "applib/nativecerts/internal_utils.h"
#include "applib/nativecerts/mac/security_framework_util.h"
#include "applib/nativecerts/native_trusted_certificates.h"
#include "applib/nativecerts/tests/standins/mac_standin.h"
#include "applib/nativecerts/tests/support.h"

namespace app::nativecerts::mac {
namespace {

using namespace app::nativecerts::testing;

// Every case starts and ends with the same number of live stand-in objects and no release too many.
class MacStandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_sec_reset();
    security.kSecClass();  // the binding's own strings are made once and kept
    live_ = standin_cf_live();
    overReleases_ = standin_cf_over_releases();
  }
  void TearDown() override {
    for (const auto o : held_) CFRelease(o);
    EXPECT_EQ(standin_cf_live(), live_) << "an owned object was not released";
    EXPECT_EQ(standin_cf_over_releases(), overReleases_) << "an object was released once too often";
  }
  // A script object the test releases at its end.
  const void* hold(const void* object) {
    held_.push_back(object);
    return object;
  }
  const void* keychainItem(const KeyAndCert& made, const std::string& description) {
    const auto der = derOf(made.cert.get());
    return hold(standin_sec_add_certificate(der.data(), static_cast<int64_t>(der.size()), description.c_str()));
  }
  const void* number(int64_t value) { return hold(standin_cf_number(value)); }
  const void* string(const char* text) { return hold(standin_cf_string(text)); }
  const void* entry(std::vector<std::pair<const char*, const void*>> pairs) {
    std::vector<const void*> keys, values;
    for (const auto& [key, value] : pairs) {
      keys.push_back(string(key));
      values.push_back(value);
    }
    return hold(standin_cf_dictionary(keys.data(), values.data(), static_cast<int64_t>(keys.size())));
  }
  const void* settings(std::vector<const void*> entries) {
    return hold(standin_cf_array(entries.data(), static_cast<int64_t>(entries.size())));
  }
  std::vector<std::string> dersOf(const std::vector<Certificate>& certificates) {
    std::vector<std::string> out;
    for (const auto& c : certificates) out.push_back(c.der());
    return out;
  }

  CoreFoundationExt cf{COREFOUNDATION_STANDIN};
  CoreFoundationExtUtil util{cf};
  SecurityFramework security{SECURITY_STANDIN, util};
  SecurityFrameworkUtil reader{security};
  KeyAndCert root = makeCertificate("Root", nullptr);
  KeyAndCert leaf = makeCertificate("Leaf", &root);

 private:
  std::vector<const void*> held_;
  int live_ = 0, overReleases_ = 0;
};

TEST_F(MacStandIns, StatusTextsAndKeys) {
  EXPECT_EQ(security.getErrorMessageString(-25300), "OSStatus:-25300");
  EXPECT_EQ(security.getErrorMessageString(5), "OSStatus:5");
  EXPECT_EQ(security.getErrorMessageString(-25299), "The specified item already exists in the keychain.");
  for (const auto& [key, name] : std::vector<std::pair<const void*, const char*>>{
           {security.kSecTrustSettingsResult(), "kSecTrustSettingsResult"},
           {security.kSecTrustSettingsAllowedError(), "kSecTrustSettingsAllowedError"},
           {security.kSecTrustSettingsPolicyName(), "kSecTrustSettingsPolicyName"},
           {security.kSecTrustSettingsPolicy(), "kSecTrustSettingsPolicy"}}) {
    EXPECT_TRUE(util.equal(key, string(name))) << name;
  }
}

TEST(SecurityBinding, AFrameworkWithoutAnUnusedSymbolStillFailsTheWholeBinding) {
  CoreFoundationExt cf(COREFOUNDATION_STANDIN);
  CoreFoundationExtUtil util(cf);
  SecurityFramework security(SECURITY_STANDIN_WITHOUT_KEYCHAIN_OPEN, util);
  try {
    security.SecPolicyCreateSSL();
    FAIL();
  } catch (const UnresolvedSymbolError& error) {
    EXPECT_EQ(std::string(error.what()),
              std::string("Native symbol 'SecKeychainOpen' not found in ") + SECURITY_STANDIN_WITHOUT_KEYCHAIN_OPEN);
  }
  EXPECT_THROW(security.getErrorMessageString(0), BindingUnavailableError);
}

TEST_F(MacStandIns, Validation) {
  const auto item = keychainItem(root, "<cert(Root)>");
  EXPECT_EQ(reader.validateCertificate(item), std::nullopt);
  EXPECT_TRUE(standin_sec_policy_arguments_fixed());
  EXPECT_TRUE(standin_sec_trust_got_one_policy());

  standin_sec_set_evaluation_true_byte(2);
  EXPECT_EQ(reader.validateCertificate(item), std::nullopt);

  standin_sec_set_evaluation(item, 1, hold(standin_cf_error("NSOSStatusErrorDomain", -67843, "not trusted")));
  EXPECT_EQ(reader.validateCertificate(item), (CoreFoundationExt::Error{"NSOSStatusErrorDomain", -67843, "not trusted"}));

  standin_sec_set_evaluation(item, 2, nullptr);
  try {
    reader.validateCertificate(item);
    FAIL();
  } catch (const quill::util::IllegalStateException& error) {
    EXPECT_STREQ(error.what(), "SecTrustEvaluateWithError returned false without an error object");
  }

  LogCapture logs;
  standin_sec_set_trust_create_status(-25293);
  const CoreFoundationExt::Error expected{"NSOSStatusErrorDomain", -25293,
                                          "The user name or passphrase you entered is not correct."};
  EXPECT_EQ(reader.validateCertificate(item), expected);
  EXPECT_EQ(logs.warnings("mac.SecurityFrameworkUtil"),
            std::vector<std::string>{"Failed to create trust object: " + toString(expected)});
}

TEST_F(MacStandIns, TrustSettingsDomains) {
  const auto item = keychainItem(root, "<cert(Root)>");
  const auto user = settings({}), admin = settings({entry({})});
  struct Case {
    std::string name;
    int32_t userStatus;
    const void* userSettings;
    int32_t adminStatus;
    const void* adminSettings;
    const void* expected;
    int adminCalls;
  };
  const Case cases[] = {
      {"user and admin", 0, user, 0, admin, user, 0},
      {"admin only", -25300, nullptr, 0, admin, admin, 1},
      {"neither", -25300, nullptr, -25300, nullptr, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_sec_set_trust_settings(item, 0, c.userStatus, c.userSettings);
    standin_sec_set_trust_settings(item, 1, c.adminStatus, c.adminSettings);
    const int userBefore = standin_sec_settings_calls(0), adminBefore = standin_sec_settings_calls(1);
    const auto got = reader.copyTrustSettings(item);
    EXPECT_EQ(got, c.expected);
    util.release(got);
    EXPECT_EQ(standin_sec_settings_calls(0) - userBefore, 1);
    EXPECT_EQ(standin_sec_settings_calls(1) - adminBefore, c.adminCalls);
  }
  standin_sec_set_trust_settings(item, 0, -25299, nullptr);
  const int adminBefore = standin_sec_settings_calls(1);
  try {
    reader.copyTrustSettings(item);
    FAIL();
  } catch (const quill::util::IllegalStateException& error) {
    EXPECT_STREQ(error.what(),
                 "Failed to get trust settings for certificate '<cert(Root)>': Error{domain=NSOSStatusErrorDomain, "
                 "code=-25299, description='The specified item already exists in the keychain.'}");
  }
  EXPECT_EQ(standin_sec_settings_calls(1), adminBefore);
}

TEST_F(MacStandIns, TrustSettingsSelection) {
  const auto other = makeCertificate("Other", nullptr);
  const auto ssl = hold(standin_sec_policy_with_oid("1.2.840.113635.100.1.3"));
  const auto smime = hold(standin_sec_policy_with_oid("1.2.840.113635.100.1.8"));
  const auto full = [&](std::vector<std::pair<const char*, const void*>> extra = {}) {
    std::vector<std::pair<const char*, const void*>> pairs = {{"kSecTrustSettingsResult", number(1)},
                                                              {"kSecTrustSettingsPolicy", ssl},
                                                              {"kSecTrustSettingsPolicyName", string("sslServer")},
                                                              {"kSecTrustSettingsAllowedError", number(-2147408896)}};
    pairs.insert(pairs.end(), extra.begin(), extra.end());
    return entry(pairs);
  };
  struct Case {
    std::string name;
    bool selfSigned;
    const void* settings;
    bool expected;
    size_t notSelfSignedWarnings;
  };
  const std::vector<Case> cases = {
      {"an empty array, not self-signed", false, settings({}), true, 0},
      {"result 2 is no root", true, settings({entry({{"kSecTrustSettingsResult", number(2)}})}), false, 0},
      {"no keys at all on a self-signed certificate", true, settings({entry({})}), true, 0},
      {"four known keys of four", true, settings({full()}), true, 0},
      {"a fifth key skips the entry, a later one still counts", true,
       settings({full({{"kSecTrustSettingsKeyUsage", number(1)}}), entry({{"kSecTrustSettingsResult", number(1)}})}),
       true, 0},
      {"a fifth key alone", true, settings({full({{"kSecTrustSettingsApplication", number(1)}})}), false, 0},
      {"another policy is skipped", true,
       settings({entry({{"kSecTrustSettingsPolicy", smime}}), entry({{"kSecTrustSettingsResult", number(1)}})}), true,
       0},
      {"not self-signed, two empty entries", false, settings({entry({}), entry({})}), false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_EQ(reader.matchesTrustSettings(c.settings, c.selfSigned, "<cert>"), c.expected);
    const auto warnings = logs.warnings("mac.SecurityFrameworkUtil");
    EXPECT_EQ(warnings, std::vector<std::string>(c.notSelfSignedWarnings, "Certificate '<cert>' is not self-signed, skipping"));
  }
  EXPECT_THROW(reader.matchesTrustSettings(settings({string("no dictionary")}), true, "<cert>"),
               quill::util::TypeErrorException);
  (void)other;
}

TEST_F(MacStandIns, KeychainCases) {
  const auto second = makeCertificate("Second", nullptr);
  const auto third = makeCertificate("Third", nullptr);
  const auto untrusted = keychainItem(leaf, "<cert(Leaf)>");
  standin_sec_set_evaluation(untrusted, 1, hold(standin_cf_error("NSOSStatusErrorDomain", -67843, "not trusted")));
  const auto failing = keychainItem(second, "<cert(Second)>");
  standin_sec_set_trust_settings(failing, 0, -25299, nullptr);
  const auto trusted = keychainItem(third, "<cert(Third)>");
  standin_sec_add_again(trusted);

  LogCapture logs;
  const auto certificates = reader.getTrustedRoots();
  EXPECT_TRUE(standin_sec_query_well_formed());
  EXPECT_EQ(dersOf(certificates), (std::vector<std::string>{derOf(third.cert.get()), derOf(third.cert.get())}));
  const auto fine = logs.fine("mac.SecurityFrameworkUtil");
  ASSERT_EQ(fine.size(), 3u);
  EXPECT_EQ(fine[0], "Certificate '<cert(Leaf)>' has no trust settings and failed to validate against trusted roots: "
                     "Error{domain=NSOSStatusErrorDomain, code=-67843, description='not trusted'}");
  EXPECT_EQ(fine[1], "Certificate '<cert(Leaf)>' has failed to validate against trusted roots");
  EXPECT_EQ(fine[2], "Received 2 certificates\n  CN=Third, O=Velmora Tests\n  CN=Third, O=Velmora Tests");
  const auto warnings = logs.warnings("mac.SecurityFrameworkUtil");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(startsWith(warnings[0], "Unable to check certificate '<cert(Second)>': Failed to get trust settings"))
      << warnings[0];
}

TEST_F(MacStandIns, AnAcceptedCertificateThatCannotBeCopiedAgainIsLeftOut) {
  const auto item = keychainItem(root, "<cert(Root)>");
  standin_sec_set_null_data_from(item, 2);
  LogCapture logs;
  EXPECT_TRUE(reader.getTrustedCertificates().empty());
  const auto warnings = logs.warnings("mac.SecurityFrameworkUtil");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(startsWith(warnings[0], "Unable to parse certificate '<cert(Root)>': The native framework returned a null object"));
}

TEST_F(MacStandIns, SearchOutcomes) {
  LogCapture logs;
  EXPECT_TRUE(reader.getTrustedRoots().empty());  // -25300: nothing in any keychain
  EXPECT_EQ(logs.fine("mac.SecurityFrameworkUtil"), std::vector<std::string>{"Received 0 certificates"});
  EXPECT_TRUE(logs.warnings().empty());
  keychainItem(root, "<cert(Root)>");
  standin_sec_set_copy_matching(0, 1);
  EXPECT_TRUE(reader.getTrustedRoots().empty());  // success with nothing in the cell
  standin_sec_set_copy_matching(-25299, 0);
  try {
    reader.getTrustedCertificates();
    FAIL();
  } catch (const quill::util::IllegalStateException& error) {
    EXPECT_STREQ(error.what(), "SecItemCopyMatching failed: Error{domain=NSOSStatusErrorDomain, code=-25299, "
                               "description='The specified item already exists in the keychain.'}");
  }
}

TEST_F(MacStandIns, TheEntryCollapsesEqualEncodings) {
  const auto item = keychainItem(root, "<cert(Root)>");
  standin_sec_add_again(item);
  NativeTrustedCertificatesPlatform platform;
  platform.osName = "Mac OS X";
  platform.macReader = [this] {
    CertificateSet set;
    for (auto& c : reader.getTrustedRoots()) set.insert(std::move(c));
    return set;
  };
  const auto result = NativeTrustedCertificates::getCustomOsSpecificTrustedCertificates(platform);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result.begin()->der(), derOf(root.cert.get()));
}

}  // namespace
}  // namespace app::nativecerts::mac
