/*
 * Binds the Security framework at run time and forwards typed calls to it. The constructor only
 * stores how to bind; the first call of table() runs bind, which opens the library, reads the
 * constants and type identifiers, makes the key strings and resolves the functions. The wrappers
 * call through callNative with table() inside the lambda, so a failed binding falls under the same
 * failure rule as a failed call. Status codes and references come back unchecked, and the caller
 * tests and releases them.
 */
#include "applib/nativecerts/mac/security_framework.h"

namespace app::nativecerts::mac {

// The path is captured by value because bind runs after the constructor has returned. The lambda
// also keeps this, so the object must stay at its address; the once_flag inside table_ already
// rules out copying and moving.
SecurityFramework::SecurityFramework(std::string path, CoreFoundationExtUtil& util)
    : util_(util), table_("Security framework", [this, path] { return bind(path); }) {}

SecurityFramework& SecurityFramework::instance() {
  static SecurityFramework instance;
  return instance;
}

// Runs inside OnceBinding, so one missing symbol fails the whole binding: the first user gets that
// error, later ones BindingUnavailableError.
SecurityFramework::Table SecurityFramework::bind(const std::string& path) {
  NativeLibrary l(path);
  // The exported symbol is the address of a variable that holds the string reference, so
  // pointerVariable reads through it once.
  const auto constant = [&](const char* name) { return util_.requireNonNull(l.pointerVariable(name)); };
  // The function is called during binding and its result stored, so later type tests need no
  // further native call for it.
  const auto typeId = [&](const std::string& name) {
    return callNative(name, [&] { return l.downcall<CFTypeID()>(name)(); });
  };
  Table t{l};
  t.kSecClass = constant("kSecClass");
  t.kSecClassCertificate = constant("kSecClassCertificate");
  t.kSecMatchLimit = constant("kSecMatchLimit");
  t.kSecMatchLimitAll = constant("kSecMatchLimitAll");
  t.kSecMatchSearchList = constant("kSecMatchSearchList");
  t.kSecReturnRef = constant("kSecReturnRef");
  t.kSecPolicyAppleSSL = constant("kSecPolicyAppleSSL");
  t.kSecPolicyOid = constant("kSecPolicyOid");
  // The keys of trust-settings dictionaries are strings of their own names, made here and kept.
  t.trustSettingsResult = util_.createString("kSecTrustSettingsResult");
  t.trustSettingsAllowedError = util_.createString("kSecTrustSettingsAllowedError");
  t.trustSettingsPolicyName = util_.createString("kSecTrustSettingsPolicyName");
  t.trustSettingsPolicy = util_.createString("kSecTrustSettingsPolicy");
  t.certificateTypeId = typeId("SecCertificateGetTypeID");
  t.policyTypeId = typeId("SecPolicyGetTypeID");
  t.itemCopyMatching = l.downcall<int32_t(P, P*)>("SecItemCopyMatching");
  t.keychainOpen = l.downcall<int32_t(P, P*)>("SecKeychainOpen");
  t.certificateCopyData = l.downcall<P(P)>("SecCertificateCopyData");
  t.policyCreateSsl = l.downcall<P(int8_t, P)>("SecPolicyCreateSSL");
  t.policyCopyProperties = l.downcall<P(P)>("SecPolicyCopyProperties");
  t.trustCreateWithCertificates = l.downcall<int32_t(P, P, P*)>("SecTrustCreateWithCertificates");
  t.trustEvaluateWithError = l.downcall<int8_t(P, P*)>("SecTrustEvaluateWithError");
  t.trustSettingsCopyTrustSettings = l.downcall<int32_t(P, int32_t, P*)>("SecTrustSettingsCopyTrustSettings");
  t.copyErrorMessageString = l.downcall<P(int32_t, P)>("SecCopyErrorMessageString");
  return t;
}

int32_t SecurityFramework::SecItemCopyMatching(CFTypeRef query, CFTypeRef* result) {
  return callNative("SecItemCopyMatching", [&] { return table().itemCopyMatching(query, result); });
}
CFTypeRef SecurityFramework::SecCertificateCopyData(CFTypeRef certificate) {
  return callNative("SecCertificateCopyData", [&] { return table().certificateCopyData(certificate); });
}
CFTypeRef SecurityFramework::SecPolicyCreateSSL() {
  return callNative("SecPolicyCreateSSL", [&] { return table().policyCreateSsl(0, nullptr); });
}
CFTypeRef SecurityFramework::SecPolicyCopyProperties(CFTypeRef policy) {
  return callNative("SecPolicyCopyProperties", [&] { return table().policyCopyProperties(policy); });
}
int32_t SecurityFramework::SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies,
                                                          CFTypeRef* trust) {
  return callNative("SecTrustCreateWithCertificates",
                    [&] { return table().trustCreateWithCertificates(certificates, policies, trust); });
}
bool SecurityFramework::SecTrustEvaluateWithError(CFTypeRef trust, CFTypeRef* error) {
  // The native result is a one-byte Boolean, compared with 0 to get a bool. On false, error may
  // receive a reference that the caller must release.
  return callNative("SecTrustEvaluateWithError", [&] { return table().trustEvaluateWithError(trust, error) != 0; });
}
int32_t SecurityFramework::SecTrustSettingsCopyTrustSettings(CFTypeRef certificate, int32_t domain,
                                                             CFTypeRef* settings) {
  return callNative("SecTrustSettingsCopyTrustSettings",
                    [&] { return table().trustSettingsCopyTrustSettings(certificate, domain, settings); });
}

std::string SecurityFramework::getErrorMessageString(int32_t status) {
  const CFTypeRef message =
      callNative("SecCopyErrorMessageString", [&] { return table().copyErrorMessageString(status, nullptr); });
  // A code without a text gives a null message; -25300 would then become "OSStatus:-25300".
  if (!message) return "OSStatus:" + std::to_string(status);
  OwnedRef owned(util_, message);
  return util_.stringValue(message);
}

}  // namespace app::nativecerts::mac
