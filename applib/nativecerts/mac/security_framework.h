/*
 * Declares a lazily bound view of Apple's Security framework. The constant accessors and the
 * native wrappers read one private Table, which table() fills on first use, so constructing an
 * object does not open the library. That first use can therefore raise a load or symbol error, and
 * after such a failure later uses raise BindingUnavailableError. Wrappers that return int32_t hand
 * back the framework's status, which the caller compares with the two constants below.
 */
#pragma once
// The Security framework bound by name: eight exported string constants, four trust-settings keys
// made as CoreFoundation strings, two type identifiers and nine functions, all made once per library
// object.

#include <cstdint>
#include <string>

#include "applib/nativecerts/mac/core_foundation_ext_util.h"

namespace app::nativecerts::mac {

inline constexpr int32_t errSecSuccess = 0;
// Means that nothing matched; SecurityFrameworkUtil takes it as an empty result, not as a failure.
inline constexpr int32_t errSecItemNotFound = -25300;

class SecurityFramework {
 public:
  static constexpr const char* kDefaultPath = "/System/Library/Frameworks/Security.framework/Security";

  // util is kept by reference and must outlive this object.
  explicit SecurityFramework(std::string path = kDefaultPath,
                             CoreFoundationExtUtil& util = CoreFoundationExtUtil::instance());
  static SecurityFramework& instance();

  CFTypeRef kSecClass() { return table().kSecClass; }
  CFTypeRef kSecClassCertificate() { return table().kSecClassCertificate; }
  CFTypeRef kSecMatchLimit() { return table().kSecMatchLimit; }
  CFTypeRef kSecMatchLimitAll() { return table().kSecMatchLimitAll; }
  CFTypeRef kSecMatchSearchList() { return table().kSecMatchSearchList; }
  CFTypeRef kSecReturnRef() { return table().kSecReturnRef; }
  CFTypeRef kSecPolicyAppleSSL() { return table().kSecPolicyAppleSSL; }
  CFTypeRef kSecPolicyOid() { return table().kSecPolicyOid; }
  CFTypeRef kSecTrustSettingsResult() { return table().trustSettingsResult; }
  CFTypeRef kSecTrustSettingsAllowedError() { return table().trustSettingsAllowedError; }
  CFTypeRef kSecTrustSettingsPolicyName() { return table().trustSettingsPolicyName; }
  CFTypeRef kSecTrustSettingsPolicy() { return table().trustSettingsPolicy; }
  CFTypeID certificateTypeId() { return table().certificateTypeId; }
  CFTypeID policyTypeId() { return table().policyTypeId; }

  // On success the slot receives a reference that the caller must release, for example by passing
  // OwnedRef::slot().
  int32_t SecItemCopyMatching(CFTypeRef query, CFTypeRef* result);
  CFTypeRef SecCertificateCopyData(CFTypeRef certificate);
  CFTypeRef SecPolicyCreateSSL();  // a client policy, no host name
  CFTypeRef SecPolicyCopyProperties(CFTypeRef policy);
  int32_t SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, CFTypeRef* trust);
  bool SecTrustEvaluateWithError(CFTypeRef trust, CFTypeRef* error);
  int32_t SecTrustSettingsCopyTrustSettings(CFTypeRef certificate, int32_t domain, CFTypeRef* settings);
  // The framework's text for the status, or "OSStatus:<status>".
  std::string getErrorMessageString(int32_t status);

  CoreFoundationExtUtil& util() { return util_; }

 private:
  using P = const void*;
  // Built from the library because NativeLibrary has no default constructor; the other members
  // start empty and bind fills them. Each Downcall signature must match the C function exactly,
  // since the address is simply cast to it and a mismatch goes undetected. CoreFoundation
  // references travel as const void*.
  struct Table {
    NativeLibrary library;
    P kSecClass{}, kSecClassCertificate{}, kSecMatchLimit{}, kSecMatchLimitAll{}, kSecMatchSearchList{},
        kSecReturnRef{}, kSecPolicyAppleSSL{}, kSecPolicyOid{};
    P trustSettingsResult{}, trustSettingsAllowedError{}, trustSettingsPolicyName{}, trustSettingsPolicy{};
    CFTypeID certificateTypeId{}, policyTypeId{};
    Downcall<int32_t(P, P*)> itemCopyMatching{};
    Downcall<int32_t(P, P*)> keychainOpen{};
    Downcall<P(P)> certificateCopyData{};
    Downcall<P(int8_t, P)> policyCreateSsl{};
    Downcall<P(P)> policyCopyProperties{};
    Downcall<int32_t(P, P, P*)> trustCreateWithCertificates{};
    Downcall<int8_t(P, P*)> trustEvaluateWithError{};
    Downcall<int32_t(P, int32_t, P*)> trustSettingsCopyTrustSettings{};
    Downcall<P(int32_t, P)> copyErrorMessageString{};
  };
  // Runs at most once per object, started by table_.
  Table bind(const std::string& path);
  const Table& table() { return table_.get(); }
  CoreFoundationExtUtil& util_;
  OnceBinding<Table> table_;
};

}  // namespace app::nativecerts::mac
