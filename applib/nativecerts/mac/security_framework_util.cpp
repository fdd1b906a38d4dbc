/*
 * Reads certificates from the keychain and keeps those that count as trusted roots.
 * getTrustedCertificates queries the certificate references and passes each to isTrustedRoot,
 * which matches the certificate's trust settings or, when it has none, lets validateCertificate
 * run the framework's evaluation. Accepted references are parsed into Certificate values. A failed
 * check or parse is logged and skips that certificate, while a failed query ends the whole read.
 * References from Copy and Create calls are held in OwnedRef; those taken out of arrays and
 * dictionaries are borrowed from their container.
 */
#include "applib/nativecerts/mac/security_framework_util.h"

#include "applib/nativecerts/internal_utils.h"
#include "applib/nativecerts/logging.h"

namespace app::nativecerts::mac {
namespace {

const CategoryLog& log() {
  static const CategoryLog instance(std::string(kCategoryPrefix) + "mac.SecurityFrameworkUtil");
  return instance;
}

constexpr int64_t kTrustRoot = 1;

}  // namespace

// Gives a plain status the same shape as a converted CFError, so both can be logged and returned
// alike.
CoreFoundationExt::Error SecurityFrameworkUtil::statusError(int32_t status) {
  return CoreFoundationExt::Error{"NSOSStatusErrorDomain", status, security_.getErrorMessageString(status)};
}

std::vector<Certificate> SecurityFrameworkUtil::getTrustedRoots(bool unused) {
  auto certificates = getTrustedCertificates(unused);
  log().fineIfEnabled([&] {
    std::string text = "Received " + std::to_string(certificates.size()) + " certificates";
    for (const auto& certificate : certificates) text += "\n  " + certificate.subjectName();
    return text;
  });
  return certificates;
}

std::vector<Certificate> SecurityFrameworkUtil::getTrustedCertificates(bool) {
  OwnedRef result(util_);  // released after the query
  // Without the match limit the query would return a single item instead of the array read below.
  OwnedRef query(util_, util_.createDictionary({{security_.kSecClass(), security_.kSecClassCertificate()},
                                                {security_.kSecMatchLimit(), security_.kSecMatchLimitAll()},
                                                {security_.kSecReturnRef(), util_.cf().kCFBooleanTrue()}}));
  const int32_t status = security_.SecItemCopyMatching(query.get(), result.slot());
  if (status == errSecItemNotFound) return {};
  if (status != errSecSuccess) {
    throw quill::util::IllegalStateException("SecItemCopyMatching failed: " + toString(statusError(status)));
  }
  if (!result.get()) return {};
  const int64_t count = util_.getArrayCount(result.get());
  std::vector<Certificate> certificates;
  for (int64_t i = 0; i < count; ++i) {
    const CFTypeRef reference = util_.getValueAtIndex(result.get(), i);
    // This test stands outside the try blocks, so an element of another type ends the whole read
    // instead of being skipped.
    util_.requireType(reference, security_.certificateTypeId());
    try {
      if (!isTrustedRoot(reference)) {
        log().fine("Certificate '" + util_.getDescription(reference) + "' has failed to validate against trusted roots");
        continue;
      }
    } catch (...) {
      log().warning(renderExceptionMessage("Unable to check certificate '" + util_.getDescription(reference) + "'",
                                           std::current_exception()));
      continue;
    }
    // isTrustedRoot has already parsed this certificate once, so bytes that cannot be parsed
    // normally end in the handler above.
    try {
      certificates.push_back(getX509Certificate(reference));
    } catch (...) {
      log().warning(renderExceptionMessage("Unable to parse certificate '" + util_.getDescription(reference) + "'",
                                           std::current_exception()));
    }
  }
  return certificates;
}

CFTypeRef SecurityFrameworkUtil::copyTrustSettings(CFTypeRef certificate) {
  // Any array from the user domain wins, even an empty one; the admin domain is asked only when
  // the user domain has none.
  if (const CFTypeRef user = copyTrustSettings(certificate, kSecTrustSettingsDomainUser)) return user;
  return copyTrustSettings(certificate, kSecTrustSettingsDomainAdmin);
}

CFTypeRef SecurityFrameworkUtil::copyTrustSettings(CFTypeRef certificate, int32_t domain) {
  CFTypeRef settings = nullptr;
  const int32_t status = security_.SecTrustSettingsCopyTrustSettings(certificate, domain, &settings);
  // Null means no settings at all, which differs from an empty array: isTrustedRoot evaluates the
  // first, matchesTrustSettings accepts the second.
  if (status == errSecItemNotFound) return nullptr;
  if (status != errSecSuccess) {
    throw quill::util::IllegalStateException("Failed to get trust settings for certificate '" +
                                             util_.getDescription(certificate) + "': " + toString(statusError(status)));
  }
  return settings;
}

Certificate SecurityFrameworkUtil::getX509Certificate(CFTypeRef certificate) {
  util_.requireType(certificate, security_.certificateTypeId());
  OwnedRef data(util_, util_.requireNonNull(security_.SecCertificateCopyData(certificate)));
  try {
    return parseCertificate(util_.getBytes(data.get()));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    const auto failure = std::current_exception();
    throw quill::util::IllegalStateException(quill::util::MessageOf(failure), failure);
  }
}

bool SecurityFrameworkUtil::isTrustedRoot(CFTypeRef certificate) {
  const bool selfSigned = isSelfSignedCertificate(getX509Certificate(certificate));
  OwnedRef settings(util_, copyTrustSettings(certificate));
  const std::string description = util_.getDescription(certificate);
  // The evaluation is only the fallback: when settings exist, they alone decide.
  if (!settings.get()) {
    const auto error = validateCertificate(certificate);
    if (!error) return true;
    log().fine("Certificate '" + description +
               "' has no trust settings and failed to validate against trusted roots: " + toString(*error));
    return false;
  }
  // This serves only the log, so a failure to describe the settings is caught and leaves the
  // verdict alone.
  if (fineEnabled()) {
    try {
      log().fine("Certificate '" + description + "' trust settings:\n" + util_.getDescription(settings.get()));
    } catch (...) {
      log().warning(renderExceptionMessage("Unable to describe certificate trusted settings", std::current_exception()));
    }
  }
  return matchesTrustSettings(settings.get(), selfSigned, description);
}

// Accepts at the first entry that trusts a self-signed certificate as root and holds no uncounted
// key. An entry with result 1 and the SSL policy has keys 2 and known 2 and matches; one
// unrecognised key more makes keys 3, and the entry is passed over.
bool SecurityFrameworkUtil::matchesTrustSettings(CFTypeRef settings, bool selfSigned, const std::string& description) {
  const int64_t count = util_.getArrayCount(settings);
  // An empty array accepts before selfSigned is looked at.
  if (count == 0) return true;
  for (int64_t i = 0; i < count; ++i) {
    const CFTypeRef entry = util_.getValueAtIndex(settings, i);
    const int64_t keys = util_.getDictionaryCount(entry);
    int64_t known = 0;
    // This default covers an entry without a result key: for a self-signed certificate an empty
    // dictionary matches, with 0 known of 0 keys.
    int64_t result = kTrustRoot;
    if (const CFTypeRef value = util_.getValue(entry, security_.kSecTrustSettingsResult())) {
      result = util_.longValue(value);
      known = 1;
    }
    if (result != kTrustRoot) continue;
    if (!selfSigned) {
      log().warning("Certificate '" + description + "' is not self-signed, skipping");
      continue;
    }
    if (util_.getValue(entry, security_.kSecTrustSettingsAllowedError())) ++known;
    if (util_.getValue(entry, security_.kSecTrustSettingsPolicyName())) ++known;
    if (const CFTypeRef policy = util_.getValue(entry, security_.kSecTrustSettingsPolicy())) {
      util_.requireType(policy, security_.policyTypeId());
      OwnedRef properties(util_, util_.requireNonNull(security_.SecPolicyCopyProperties(policy)));
      const CFTypeRef oid = util_.getValue(properties.get(), security_.kSecPolicyOid());
      // An entry for another policy does not apply. The oid is borrowed from properties, so it is
      // compared before this block releases them.
      if (!oid || !util_.equal(security_.kSecPolicyAppleSSL(), oid)) continue;
      ++known;
    }
    if (known == keys) return true;
  }
  return false;
}

std::optional<CoreFoundationExt::Error> SecurityFrameworkUtil::validateCertificate(CFTypeRef certificate) {
  OwnedRef array(util_, util_.createArray({certificate}));
  OwnedRef policy(util_, util_.requireNonNull(security_.SecPolicyCreateSSL()));
  OwnedRef trust(util_);
  OwnedRef error(util_);  // declared last: released first
  const int32_t status = security_.SecTrustCreateWithCertificates(array.get(), policy.get(), trust.slot());
  if (status != errSecSuccess) {
    // Returned instead of thrown, so isTrustedRoot sees an ordinary refusal.
    auto record = statusError(status);
    log().warning("Failed to create trust object: " + toString(record));
    return record;
  }
  util_.requireNonNull(trust.get());
  if (security_.SecTrustEvaluateWithError(trust.get(), error.slot())) return std::nullopt;
  if (!error.get()) {
    throw quill::util::IllegalStateException("SecTrustEvaluateWithError returned false without an error object");
  }
  return util_.toError(error.get());
}

}  // namespace app::nativecerts::mac
