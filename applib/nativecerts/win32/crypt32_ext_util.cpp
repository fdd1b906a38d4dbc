/*
 * Collects certificates from the Windows system stores and asks Windows whether the intermediates
 * among them are trusted. getCustomTrustedRootCertificates walks the store locations, reads ROOT
 * and CA of each through gatherEnterpriseCertsForLocation, and passes each CA certificate to
 * validateCertificate, which reports refusal by throwing. Each Crypt32 result is judged here, by
 * its return value and the last-error code left in a CapturedCallState, which has to be read
 * before the next capturing call reuses it. Handles and contexts are raw, so each exit path has to
 * release them.
 */
#include "applib/nativecerts/win32/crypt32_ext_util.h"

#include <cstring>

#include "applib/logger/failure_text.h"
#include "applib/nativecerts/internal_utils.h"
#include "applib/nativecerts/logging.h"
#include "applib/nativecerts/win32/win_crypt_structures.h"

namespace app::nativecerts::win32 {
namespace {

const CategoryLog& log() {
  static const CategoryLog instance(std::string(kCategoryPrefix) + "win32.Crypt32ExtUtil");
  return instance;
}

// Crypt32 accepts small integers in place of string pointers for predefined providers and
// policies. These two values are such identifiers and must not be dereferenced.
const void* const kCertStoreProvSystemRegistryW = reinterpret_cast<const void*>(uintptr_t{13});
const void* const kCertChainPolicySsl = reinterpret_cast<const void*>(uintptr_t{4});
// Combined with a location by OR: 0x20000 becomes 0x2C000. Opening only what exists makes a
// missing store fail with a file-not-found code, where the call could otherwise create it.
constexpr uint32_t kOpenExistingReadOnly = 0x4000 | 0x8000;
constexpr uint32_t kEncodingX509Pkcs7 = 0x10001;
constexpr uint32_t kRevocationCheckCacheOnly = 0x80000000;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorNoMoreFiles = 18;
constexpr uint32_t kCryptENotFound = 0x80092004;

template <class Certificates>
void appendListing(std::string& text, const Certificates& certificates, const std::string& prefix) {
  for (const auto& certificate : certificates) text += "\n  " + prefix + ": " + certificate.subjectName();
}

// Releases what a validation holds, the chain before the certificate context.
struct ValidationResources {
  Crypt32Ext& crypt32;
  const void* certificateContext = nullptr;
  const void* chainContext = nullptr;
  // Runs on each exit from validateCertificate, including the throwing ones. A destructor that
  // lets an exception out ends the process, hence the catch around both calls.
  ~ValidationResources() {
    try {
      if (chainContext) crypt32.CertFreeCertificateChain(chainContext);
      if (certificateContext) crypt32.CertFreeCertificateContext(certificateContext);
    } catch (...) {  // the bindings were usable a moment ago; nothing left to release
    }
  }
};

}  // namespace

const std::vector<std::pair<std::string, uint32_t>>& Crypt32ExtUtil::storeLocations() {
  static const std::vector<std::pair<std::string, uint32_t>> locations = {
      {"CERT_SYSTEM_STORE_LOCAL_MACHINE_ENTERPRISE", 0x90000},
      {"CERT_SYSTEM_STORE_LOCAL_MACHINE_GROUP_POLICY", 0x80000},
      {"CERT_SYSTEM_STORE_LOCAL_MACHINE", 0x20000},
      {"CERT_SYSTEM_STORE_CURRENT_USER_GROUP_POLICY", 0x70000},
      {"CERT_SYSTEM_STORE_CURRENT_USER", 0x10000},
  };
  return locations;
}

CertificateSet Crypt32ExtUtil::getCustomTrustedRootCertificates() {
  CertificateSet answer;
  for (const auto& [name, location] : storeLocations()) {
    // A store that cannot be opened, enumerated or closed costs only its own certificates.
    const auto readStore = [&, &name = name, location = location](const std::string& storeName) {
      // A failure becomes a warning and an empty list, so the other store of this location and the
      // remaining locations are still read.
      try {
        return gatherEnterpriseCertsForLocation(location, storeName);
      } catch (...) {
        log().warning(renderExceptionMessage("Unable to read certificates from store " + storeName + " / " + name,
                                             std::current_exception()));
        return std::vector<Certificate>{};
      }
    };
    const auto roots = readStore("ROOT");
    const auto intermediates = readStore("CA");
    log().fineIfEnabled([&] {
      std::string text = "Received " + std::to_string(roots.size()) + " certificates from store ROOT / " + name;
      appendListing(text, roots, "ROOT/" + name);
      text += "\nReceived " + std::to_string(intermediates.size()) + " certificates from store CA (Intermediates) / " + name;
      appendListing(text, intermediates, "CA/" + name);
      return text;
    });
    // Presence in a ROOT store counts as trust in itself, so these go in without validation.
    for (const auto& root : roots) answer.insert(root);
    for (const auto& intermediate : intermediates) {
      try {
        // Throws unless Windows accepts the certificate, so the insert below is reached only after
        // acceptance.
        validateCertificate(intermediate.der());
        answer.insert(intermediate);
      } catch (...) {
        const auto failure = std::current_exception();
        // Logged at a lower level than an unreadable store, because a refused intermediate is an
        // ordinary outcome and merely stays out of the answer.
        log().fine("Unable to validate whether certificate '" + intermediate.subjectName() +
                   "' is trusted: " + logger::failureMessage(failure).value_or("null"),
                   failure);
      }
    }
  }
  return answer;
}

std::vector<Certificate> Crypt32ExtUtil::gatherEnterpriseCertsForLocation(uint32_t location,
                                                                          const std::string& storeName) {
  CapturedCallState state;
  std::u16string name = utf8ToUtf16(storeName);  // the terminating zero unit comes with the string
  const void* store =
      crypt32_.CertOpenStore(state, kCertStoreProvSystemRegistryW, 0, nullptr, location | kOpenExistingReadOnly, name.c_str());
  if (!store) {
    // Either code means there is no such store at this location, which is an empty result and not
    // an error.
    if (state.GetLastError == kErrorFileNotFound || state.GetLastError == kErrorNoMoreFiles) return {};
    throw WindowsCertificateException("CertOpenStore", state.GetLastError, kernel32_);
  }
  std::vector<Certificate> certificates;
  // Null asks for the first certificate. Later the variable holds the context that the next
  // enumeration call takes over.
  const void* context = nullptr;
  std::exception_ptr failure;
  try {
    for (;;) {
      // The call frees the context passed in and returns the next one, so the loop holds at most
      // one context and frees none itself.
      context = crypt32_.CertEnumCertificatesInStore(state, store, context);
      if (!context) {
        // Null stands for both the end of the store and a failure; only the last-error code tells
        // them apart.
        if (state.GetLastError == kCryptENotFound || state.GetLastError == kErrorNoMoreFiles) break;
        throw WindowsCertificateException("CertEnumCertificatesInStore", state.GetLastError, kernel32_);
      }
      // A certificate that cannot be parsed is skipped. The exception must not leave the loop,
      // since the enumeration goes on from the context still held.
      try {
        const auto& layout = WinCryptStructures::CERT_CONTEXT();
        const auto* encoded = static_cast<const char*>(
            readPointerAt(context, WinCryptStructures::offset(layout, "pbCertEncoded")));
        const uint32_t length = read32At(context, WinCryptStructures::offset(layout, "cbCertEncoded"));
        // The view points into memory owned by the context, which the next enumeration call frees,
        // so parsing has to come first.
        certificates.push_back(parseCertificate(std::string_view(encoded, length)));
      } catch (...) {
        log().warning(renderExceptionMessage("Unable to parse one of the certificatesfrom store '" + storeName + "'",
                                             std::current_exception()));
      }
    }
  } catch (...) {
    // Kept for later so that the context and the store are released before the failure leaves the
    // method.
    failure = std::current_exception();
  }
  // Null after a normal end or a failed enumeration. It is set only when something escaped while a
  // certificate was being handled.
  if (context) crypt32_.CertFreeCertificateContext(context);
  // A failed close throws even after a complete enumeration, and the certificates already read are
  // then dropped.
  if (!crypt32_.CertCloseStore(state, store, 0)) {
    throw WindowsCertificateException("CertCloseStore", state.GetLastError, kernel32_);
  }
  if (failure) std::rethrow_exception(failure);
  return certificates;
}

void Crypt32ExtUtil::validateCertificate(std::string_view der) {
  CapturedCallState state;
  const std::string encoded(der);
  // Declared before the first acquisition, so that any later throw releases what has been obtained
  // up to that point.
  ValidationResources held{crypt32_};
  held.certificateContext = crypt32_.CertCreateCertificateContext(state, kEncodingX509Pkcs7, encoded.data(),
                                                                  static_cast<uint32_t>(encoded.size()));
  if (!held.certificateContext) {
    throw WindowsCertificateException("CertCreateCertificateContext", state.GetLastError, kernel32_);
  }
  // The block starts zeroed, so the usage list has count 0 and a null pointer: the chain is built
  // without demanding a particular key usage.
  StructBlock chainPara(WinCryptStructures::CERT_CHAIN_PARA());
  chainPara.write32("cbSize", static_cast<uint32_t>(chainPara.layout().size));
  // offset() resolves direct members only, so the nested dwType is reached by adding two offsets:
  // RequestedUsage at 8 plus dwType at 0 gives byte 8.
  const int64_t requestedUsage = WinCryptStructures::offset(chainPara.layout(), "RequestedUsage");
  const uint32_t andMatch = 0;
  std::memcpy(static_cast<char*>(chainPara.data()) + requestedUsage +
                  WinCryptStructures::offset(WinCryptStructures::CERT_USAGE_MATCH(), "dwType"),
              &andMatch, 4);
  const void* chainCell = nullptr;
  // The null arguments select the default chain engine, the current time and no additional store.
  // Success means only that a chain was built; its trust is judged by the policy call further
  // down.
  if (!crypt32_.CertGetCertificateChain(state, nullptr, held.certificateContext, nullptr, nullptr, chainPara.data(),
                                        kRevocationCheckCacheOnly, nullptr, &chainCell)) {
    throw WindowsCertificateException("CertGetCertificateChain", state.GetLastError, kernel32_);
  }
  if (!chainCell) {
    throw quill::util::IllegalStateException("CertGetCertificateChain was successful, but returned chain context is null");
  }
  // Handed over before the size check, so that the throw below still frees the chain.
  held.chainContext = chainCell;
  const auto& chainLayout = WinCryptStructures::CERT_CHAIN_CONTEXT();
  const auto returnedSize = static_cast<int32_t>(read32At(chainCell, WinCryptStructures::offset(chainLayout, "cbSize")));
  // Compares the size Windows reports with the 72 bytes of the layout table. A difference means
  // the two disagree about the structure.
  if (returnedSize != static_cast<int32_t>(chainLayout.size)) {
    throw quill::util::IllegalStateException(
        "CertGetCertificateChain was successful, but returned chain context size is incorrect.returned cbSize is " +
        std::to_string(returnedSize) + ", but the structure size is " + std::to_string(chainLayout.size));
  }
  StructBlock policyPara(WinCryptStructures::CERT_CHAIN_POLICY_PARA());
  policyPara.write32("cbSize", static_cast<uint32_t>(policyPara.layout().size));
  policyPara.write32("dwFlags", 0);
  StructBlock policyStatus(WinCryptStructures::CERT_CHAIN_POLICY_STATUS());
  policyStatus.write32("cbSize", static_cast<uint32_t>(policyStatus.layout().size));
  // Preset to a non-zero value, so a call that reported success without writing a status would
  // count as a refusal.
  policyStatus.write32("dwError", 1);
  // A true result says only that the policy could be evaluated. The verdict itself is in dwError.
  if (!crypt32_.CertVerifyCertificateChainPolicy(state, kCertChainPolicySsl, held.chainContext, policyPara.data(),
                                                 policyStatus.data())) {
    throw WindowsCertificateException("CertVerifyCertificateChainPolicy", state.GetLastError, kernel32_);
  }
  // The verdict is itself a Windows error code, so it goes into the exception in place of the last
  // error; 0x800b0109, for instance, is the code for an untrusted root.
  if (const uint32_t verdict = policyStatus.read32("dwError"); verdict != 0) {
    throw WindowsCertificateException("CertVerifyCertificateChainPolicy: certificate validation", verdict, kernel32_);
  }
}

}  // namespace app::nativecerts::win32
