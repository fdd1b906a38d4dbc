// Compiled only by a mingw toolchain: the sizes and offsets the Windows reader declares, against the SDK.
#include <windows.h>
#include <wincrypt.h>

#include <cstddef>

// A mismatch stops the build, so nothing has to be run. The numbers repeat those in
// win32_test.cpp; the two must change together.
static_assert(sizeof(CERT_CONTEXT) == 40 && offsetof(CERT_CONTEXT, pbCertEncoded) == 8 &&
              offsetof(CERT_CONTEXT, cbCertEncoded) == 16 && offsetof(CERT_CONTEXT, pCertInfo) == 24 &&
              offsetof(CERT_CONTEXT, hCertStore) == 32);
static_assert(sizeof(CERT_ENHKEY_USAGE) == 16 && offsetof(CERT_ENHKEY_USAGE, rgpszUsageIdentifier) == 8);
static_assert(sizeof(CERT_USAGE_MATCH) == 24 && offsetof(CERT_USAGE_MATCH, Usage) == 8);
// The total size is not asserted, because SDK headers can declare further optional members after
// RequestedUsage. The reader's form ends there: 8 + 24 = 32.
static_assert(offsetof(CERT_CHAIN_PARA, RequestedUsage) == 8 &&
              offsetof(CERT_CHAIN_PARA, RequestedUsage) + sizeof(CERT_USAGE_MATCH) == 32);
static_assert(sizeof(CERT_TRUST_STATUS) == 8 && offsetof(CERT_TRUST_STATUS, dwInfoStatus) == 4);
static_assert(sizeof(GUID) == 16 && offsetof(GUID, Data4) == 8);
// ChainId is a 16-byte GUID at 52 and so ends at 68; alignment to 8 for the pointers rounds the
// size up to 72.
static_assert(sizeof(CERT_CHAIN_CONTEXT) == 72 && offsetof(CERT_CHAIN_CONTEXT, TrustStatus) == 4 &&
              offsetof(CERT_CHAIN_CONTEXT, cChain) == 12 && offsetof(CERT_CHAIN_CONTEXT, rgpChain) == 16 &&
              offsetof(CERT_CHAIN_CONTEXT, rgpLowerQualityChainContext) == 32 &&
              offsetof(CERT_CHAIN_CONTEXT, fHasRevocationFreshnessTime) == 40 &&
              offsetof(CERT_CHAIN_CONTEXT, dwCreateFlags) == 48 && offsetof(CERT_CHAIN_CONTEXT, ChainId) == 52);
static_assert(sizeof(CERT_CHAIN_POLICY_PARA) == 16 && offsetof(CERT_CHAIN_POLICY_PARA, pvExtraPolicyPara) == 8);
static_assert(sizeof(CERT_CHAIN_POLICY_STATUS) == 24 && offsetof(CERT_CHAIN_POLICY_STATUS, dwError) == 4 &&
              offsetof(CERT_CHAIN_POLICY_STATUS, pvExtraPolicyStatus) == 16);

// Lets the file link as a program; the checks are done by then.
int main() { return 0; }
