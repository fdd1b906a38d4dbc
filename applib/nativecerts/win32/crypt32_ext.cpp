/*
 * Binds eight Crypt32 functions by name from a library given by path, and wraps each in a typed
 * method. A call goes through callNative, which gets the function's name, and then through the
 * table that functions() returns. Six of the methods take a CapturedCallState from the caller; the
 * two that free objects do not. Native BOOL results become bool, while pointers are handed back as
 * they come, null included.
 */
#include "applib/nativecerts/win32/crypt32_ext.h"

namespace app::nativecerts::win32 {

// The loader captures the path by copy, so it does not depend on the constructor's parameter
// staying alive.
Crypt32Ext::Crypt32Ext(std::string library)
    : functions_("Crypt32", [library] {
        NativeLibrary opened(library);
        // The initialisers are positional and must follow the member order of Functions. Lookup by
        // name cannot check a signature, so each one has to match the C declaration: P for handles
        // and pointers, uint32_t for DWORD, int32_t for BOOL.
        Functions f{opened,
                    opened.capturingDowncall<P(P, uint32_t, P, uint32_t, P)>("CertOpenStore"),
                    opened.capturingDowncall<P(P, P)>("CertEnumCertificatesInStore"),
                    opened.capturingDowncall<int32_t(P, uint32_t)>("CertCloseStore"),
                    opened.capturingDowncall<P(uint32_t, P, uint32_t)>("CertCreateCertificateContext"),
                    opened.downcall<int32_t(P)>("CertFreeCertificateContext"),
                    opened.capturingDowncall<int32_t(P, P, P, P, P, uint32_t, P, P)>("CertGetCertificateChain"),
                    opened.capturingDowncall<int32_t(P, P, P, P)>("CertVerifyCertificateChainPolicy"),
                    opened.downcall<void(P)>("CertFreeCertificateChain")};
        return f;
      }) {}

Crypt32Ext& Crypt32Ext::instance() {
  static Crypt32Ext instance;
  return instance;
}

const void* Crypt32Ext::CertOpenStore(CapturedCallState& state, const void* lpszStoreProvider, uint32_t dwEncodingType,
                                      const void* hCryptProv, uint32_t dwFlags, const void* pvPara) {
  return callNative("CertOpenStore", [&] {
    return functions().certOpenStore(state, lpszStoreProvider, dwEncodingType, hCryptProv, dwFlags, pvPara);
  });
}

// Crypt32 frees pPrevCertContext during the call, even when it fails, so the caller must not use
// or free it afterwards. Null comes back both at the end of the store and on an error; the error
// code tells them apart.
const void* Crypt32Ext::CertEnumCertificatesInStore(CapturedCallState& state, const void* hCertStore,
                                                    const void* pPrevCertContext) {
  return callNative("CertEnumCertificatesInStore",
                    [&] { return functions().certEnumCertificatesInStore(state, hCertStore, pPrevCertContext); });
}

bool Crypt32Ext::CertCloseStore(CapturedCallState& state, const void* hCertStore, uint32_t dwFlags) {
  return callNative("CertCloseStore", [&] { return functions().certCloseStore(state, hCertStore, dwFlags) != 0; });
}

// A context that is not null belongs to the caller, who releases it with
// CertFreeCertificateContext.
const void* Crypt32Ext::CertCreateCertificateContext(CapturedCallState& state, uint32_t dwCertEncodingType,
                                                     const void* pbCertEncoded, uint32_t cbCertEncoded) {
  return callNative("CertCreateCertificateContext", [&] {
    return functions().certCreateCertificateContext(state, dwCertEncodingType, pbCertEncoded, cbCertEncoded);
  });
}

bool Crypt32Ext::CertFreeCertificateContext(const void* pCertContext) {
  return callNative("CertFreeCertificateContext",
                    [&] { return functions().certFreeCertificateContext(pCertContext) != 0; });
}

// ppChainContext is where Crypt32 writes the chain pointer, despite its const type. The caller
// checks that pointer as well as the result.
bool Crypt32Ext::CertGetCertificateChain(CapturedCallState& state, const void* hChainEngine, const void* pCertContext,
                                         const void* pTime, const void* hAdditionalStore, const void* pChainPara,
                                         uint32_t dwFlags, const void* pvReserved, const void* ppChainContext) {
  return callNative("CertGetCertificateChain", [&] {
    return functions().certGetCertificateChain(state, hChainEngine, pCertContext, pTime, hAdditionalStore, pChainPara,
                                               dwFlags, pvReserved, ppChainContext) != 0;
  });
}

// True means that the policy could be checked, not that the chain passed: the verdict is the
// dwError written to pPolicyStatus.
bool Crypt32Ext::CertVerifyCertificateChainPolicy(CapturedCallState& state, const void* pszPolicyOID,
                                                  const void* pChainContext, const void* pPolicyPara,
                                                  const void* pPolicyStatus) {
  return callNative("CertVerifyCertificateChainPolicy", [&] {
    return functions().certVerifyCertificateChainPolicy(state, pszPolicyOID, pChainContext, pPolicyPara,
                                                        pPolicyStatus) != 0;
  });
}

void Crypt32Ext::CertFreeCertificateChain(const void* pChainContext) {
  callNative("CertFreeCertificateChain", [&] { functions().certFreeCertificateChain(pChainContext); });
}

}  // namespace app::nativecerts::win32
