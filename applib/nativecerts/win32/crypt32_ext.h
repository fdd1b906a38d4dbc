/*
 * Wraps calls into Crypt32 as typed methods that pass handles, contexts and structures as untyped
 * pointers, so callers work on structures through byte offsets. The methods own nothing they
 * return: a caller pairs CertOpenStore with CertCloseStore, CertCreateCertificateContext with
 * CertFreeCertificateContext, and CertGetCertificateChain with CertFreeCertificateChain. The
 * looked-up functions live together with their library in one Functions value, which functions()
 * fetches from functions_.
 */
#pragma once
// The eight functions of Crypt32 the Windows reader calls, bound by name once per library object.
// Six of them capture the thread's last-error code into the caller's CapturedCallState; the wrappers
// judge no results.

#include <cstdint>
#include <string>

#include "applib/nativecerts/native_library.h"

namespace app::nativecerts::win32 {

class Crypt32Ext {
 public:
  explicit Crypt32Ext(std::string library = "Crypt32.dll");
  static Crypt32Ext& instance();

  const void* CertOpenStore(CapturedCallState& state, const void* lpszStoreProvider, uint32_t dwEncodingType,
                            const void* hCryptProv, uint32_t dwFlags, const void* pvPara);
  // Crypt32 frees pPrevCertContext during this call, even when the call fails, so the caller must
  // neither free nor use it afterwards. Null starts the enumeration.
  const void* CertEnumCertificatesInStore(CapturedCallState& state, const void* hCertStore,
                                          const void* pPrevCertContext);
  bool CertCloseStore(CapturedCallState& state, const void* hCertStore, uint32_t dwFlags);
  const void* CertCreateCertificateContext(CapturedCallState& state, uint32_t dwCertEncodingType,
                                           const void* pbCertEncoded, uint32_t cbCertEncoded);
  bool CertFreeCertificateContext(const void* pCertContext);
  // ppChainContext is the address of a pointer cell that Crypt32 fills, despite the const in its
  // type here.
  bool CertGetCertificateChain(CapturedCallState& state, const void* hChainEngine, const void* pCertContext,
                               const void* pTime, const void* hAdditionalStore, const void* pChainPara,
                               uint32_t dwFlags, const void* pvReserved, const void* ppChainContext);
  bool CertVerifyCertificateChainPolicy(CapturedCallState& state, const void* pszPolicyOID, const void* pChainContext,
                                        const void* pPolicyPara, const void* pPolicyStatus);
  void CertFreeCertificateChain(const void* pChainContext);

 private:
  using P = const void*;
  struct Functions {
    // Declared first and therefore destroyed last, after the functions that were looked up in it.
    NativeLibrary library;
    CapturingDowncall<P(P, uint32_t, P, uint32_t, P)> certOpenStore;
    CapturingDowncall<P(P, P)> certEnumCertificatesInStore;
    CapturingDowncall<int32_t(P, uint32_t)> certCloseStore;
    CapturingDowncall<P(uint32_t, P, uint32_t)> certCreateCertificateContext;
    Downcall<int32_t(P)> certFreeCertificateContext;
    CapturingDowncall<int32_t(P, P, P, P, P, uint32_t, P, P)> certGetCertificateChain;
    CapturingDowncall<int32_t(P, P, P, P)> certVerifyCertificateChainPolicy;
    Downcall<void(P)> certFreeCertificateChain;
  };
  const Functions& functions() { return functions_.get(); }
  OnceBinding<Functions> functions_;
};

}  // namespace app::nativecerts::win32
