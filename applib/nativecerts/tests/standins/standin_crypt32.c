/* Stands in for Crypt32 on Linux: scripted system stores, last-error codes (errno here), and a record
   of every call so that tests can check arguments, counts and the order of releases. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Plays the certificate store and chain functions from tables that a test fills beforehand. Stores
   are looked up by location and name, and an opened handle is the table entry itself, which also
   carries the enumeration position. Validation runs from a created context through a chain to the
   policy check, which compares the certificate's bytes with the refused ones. Event text, recorded
   arguments and live counters are shared static state, so a test resets them before scripting its
   own case. */
#define MAX_STORES 32
#define MAX_CERTS 8
#define MAX_REFUSED 8

/* The two padding fields spell out the gaps that put the pointers at offsets 8 and 24:
   4+4+8+4+4+8+8 gives 40. A null hCertStore marks a context that owns its encoded bytes; otherwise
   they belong to the store. */
typedef struct {
  uint32_t dwCertEncodingType;
  uint32_t padding1;
  const unsigned char* pbCertEncoded;
  uint32_t cbCertEncoded;
  uint32_t padding2;
  void* pCertInfo;
  void* hCertStore;
} Context; /* 40 bytes, as CERT_CONTEXT on x64 */

typedef struct {
  uint32_t cbSize;
  unsigned char rest[68];
} ChainContext; /* 72 bytes, as CERT_CHAIN_CONTEXT on x64 */

typedef struct {
  uint32_t location;
  char name[16];
  int certCount;
  unsigned char* ders[MAX_CERTS];
  uint32_t lengths[MAX_CERTS];
  uint32_t openError;  /* non-zero: CertOpenStore fails with it */
  int enumFailAfter;   /* -1: never */
  uint32_t enumError;
  uint32_t closeError; /* non-zero: CertCloseStore fails with it */
  /* Index of the certificate the next enumeration call hands out. It lives in the store, not in
     the contexts, so two opens of the same store share one position. */
  int next;
} Store;

static Store stores[MAX_STORES];
static int storeCount;
static struct {
  unsigned char* der;
  uint32_t length;
  uint32_t verdict;
} refused[MAX_REFUSED];
static int refusedCount;
static char events[16384];
static int liveContexts, liveChains, openStores;
static uint32_t createError, chainError, policyCallError;
static int chainNull, policyLeaveUntouched;
static int32_t chainCbSize = 72;
/* Indexed by the R_ enumerators below. Those are private to this file and standin_crypt32_recorded
   takes a plain int, so inserting one in the middle shifts the positions that callers pass. A
   later call of the same function overwrites its earlier values. */
static int64_t recorded[32];

enum {
  R_OPEN_PROVIDER, R_OPEN_ENCODING, R_OPEN_PROV_NULL, R_OPEN_FLAGS, R_CLOSE_FLAGS, R_CREATE_ENCODING,
  R_CREATE_LENGTH, R_CHAIN_FLAGS, R_CHAIN_NULLS, R_CHAIN_PARA_SIZE, R_CHAIN_PARA_TYPE, R_POLICY_OID,
  R_POLICY_PARA_SIZE, R_POLICY_PARA_FLAGS, R_POLICY_STATUS_SIZE, R_POLICY_STATUS_ERROR, R_ENUM_FIRST_PREV_NULL
};

/* Entries are joined in call order with a semicolon after each, for example
   "CertCloseStore(ROOT);CertFreeCertificateChain;". */
static void event(const char* text) {
  strncat(events, text, sizeof events - strlen(events) - 2);
  strcat(events, ";");
}

/* Frees the copied encodings while the counts still bound the loops, then zeroes the counts.
   Contexts from an enumeration borrow those bytes, so none may be read after a reset. The live
   counters are only set to 0; objects still held by the caller are not freed here. */
void standin_crypt32_reset(void) {
  for (int i = 0; i < storeCount; ++i) {
    for (int k = 0; k < stores[i].certCount; ++k) free(stores[i].ders[k]);
  }
  for (int i = 0; i < refusedCount; ++i) free(refused[i].der);
  storeCount = refusedCount = 0;
  events[0] = 0;
  liveContexts = liveChains = openStores = 0;
  createError = chainError = policyCallError = 0;
  chainNull = policyLeaveUntouched = 0;
  chainCbSize = 72;
  memset(recorded, 0, sizeof recorded);
}

static Store* find(uint32_t location, const char* name) {
  for (int i = 0; i < storeCount; ++i) {
    if (stores[i].location == location && strcmp(stores[i].name, name) == 0) return &stores[i];
  }
  return 0;
}

static Store* findOrAdd(uint32_t location, const char* name) {
  Store* store = find(location, name);
  if (store) return store;
  store = &stores[storeCount++];
  /* Reset only lowers storeCount, so a reused slot still holds the last test's data. Clearing it
     also supplies the terminator for the name, of which at most 15 characters are copied. */
  memset(store, 0, sizeof *store);
  store->location = location;
  strncpy(store->name, name, sizeof store->name - 1);
  /* Zero would mean failing on the very first enumeration call, so "no failure" needs a negative
     value. */
  store->enumFailAfter = -1;
  return store;
}

void standin_crypt32_add_store(uint32_t location, const char* name) { findOrAdd(location, name); }
void standin_crypt32_add_cert(uint32_t location, const char* name, const void* der, uint32_t length) {
  Store* store = findOrAdd(location, name);
  /* Asks for at least one byte, because malloc(0) may return null. The bytes are copied, so the
     caller's buffer need not outlive the call. */
  store->ders[store->certCount] = malloc(length ? length : 1);
  memcpy(store->ders[store->certCount], der, length);
  store->lengths[store->certCount++] = length;
}
/* Adds the store if it is not there yet, so the scripted code is reported instead of the 2 that an
   unknown store gives. */
void standin_crypt32_fail_open(uint32_t location, const char* name, uint32_t code) {
  findOrAdd(location, name)->openError = code;
}
/* `after` is the number of certificates handed out before the failure. With 1, the first call
   returns a certificate and moves the position to 1, and the second call fails with `code`. */
void standin_crypt32_fail_enum(uint32_t location, const char* name, int after, uint32_t code) {
  Store* store = findOrAdd(location, name);
  store->enumFailAfter = after;
  store->enumError = code;
}
void standin_crypt32_fail_close(uint32_t location, const char* name, uint32_t code) {
  findOrAdd(location, name)->closeError = code;
}
/* The chain policy rejects this encoding with `verdict` in dwError. */
void standin_crypt32_refuse(const void* der, uint32_t length, uint32_t verdict) {
  refused[refusedCount].der = malloc(length ? length : 1);
  memcpy(refused[refusedCount].der, der, length);
  refused[refusedCount].length = length;
  refused[refusedCount++].verdict = verdict;
}
/* Sets all the validation results at once, so a call replaces the whole earlier script. A non-zero
   `chain` takes precedence over `nullChain`, as the error is tested first. */
void standin_crypt32_script_validation(uint32_t create, uint32_t chain, int nullChain, int32_t cbSize,
                                       uint32_t policyCall, int leaveUntouched) {
  createError = create;
  chainError = chain;
  chainNull = nullChain;
  chainCbSize = cbSize;
  policyCallError = policyCall;
  policyLeaveUntouched = leaveUntouched;
}
const char* standin_crypt32_events(void) { return events; }
/* Returns to 0 once the contexts, chains and stores handed out since the reset have been given
   back, which makes it a leak check. */
int standin_crypt32_live(void) { return liveContexts + liveChains + openStores; }
int64_t standin_crypt32_recorded(int which) { return recorded[which]; }

static void utf16ToAscii(const uint16_t* in, char* out, size_t size) {
  size_t i = 0;
  for (; in[i] && i + 1 < size; ++i) out[i] = (char)in[i];
  out[i] = 0;
}

void* CertOpenStore(const void* lpszStoreProvider, uint32_t dwEncodingType, const void* hCryptProv, uint32_t dwFlags,
                    const void* pvPara) {
  char name[16];
  utf16ToAscii((const uint16_t*)pvPara, name, sizeof name);
  char line[96];
  /* The upper 16 bits of the flags choose the store location and the lower 16 are recorded apart.
     For instance 0x00024000 looks up location 0x20000 and records 0x4000. */
  snprintf(line, sizeof line, "CertOpenStore(%s,0x%x)", name, dwFlags & 0xFFFF0000u);
  event(line);
  recorded[R_OPEN_PROVIDER] = (int64_t)(uintptr_t)lpszStoreProvider;
  recorded[R_OPEN_ENCODING] = dwEncodingType;
  recorded[R_OPEN_PROV_NULL] = hCryptProv == 0;
  recorded[R_OPEN_FLAGS] = dwFlags & 0xFFFF;
  Store* store = find(dwFlags & 0xFFFF0000u, name);
  if (!store) {
    errno = 2;
    return 0;
  }
  if (store->openError) {
    errno = (int)store->openError;
    return 0;
  }
  /* Rewinds the enumeration, so reopening a store lists its certificates from the start. */
  store->next = 0;
  ++openStores;
  errno = 0;
  return store;
}

void* CertEnumCertificatesInStore(void* hCertStore, const void* pPrevCertContext) {
  Store* store = (Store*)hCertStore;
  if (store->next == 0) recorded[R_ENUM_FIRST_PREV_NULL] = pPrevCertContext == 0;
  /* The previous context is consumed before the outcome is known, even if this call then fails.
     The caller must neither free it nor read it afterwards. */
  if (pPrevCertContext) {
    free((void*)pPrevCertContext);
    --liveContexts;
  }
  if (store->enumFailAfter >= 0 && store->next >= store->enumFailAfter) {
    errno = (int)store->enumError;
    return 0;
  }
  /* The end of the list and a scripted failure both return null, so only the error code tells them
     apart. A failure scripted for this same position wins, as it is tested first. */
  if (store->next >= store->certCount) {
    errno = (int)0x80092004u;
    return 0;
  }
  Context* context = calloc(1, sizeof *context);
  context->dwCertEncodingType = 1;
  context->pbCertEncoded = store->ders[store->next];
  context->cbCertEncoded = store->lengths[store->next];
  /* Marks the encoded bytes as borrowed, so that CertFreeCertificateContext leaves them to the
     store. */
  context->hCertStore = store;
  ++store->next;
  ++liveContexts;
  errno = 0;
  return context;
}

int32_t CertCloseStore(void* hCertStore, uint32_t dwFlags) {
  Store* store = (Store*)hCertStore;
  char line[64];
  snprintf(line, sizeof line, "CertCloseStore(%s)", store->name);
  event(line);
  recorded[R_CLOSE_FLAGS] = dwFlags;
  /* The store counts as closed even when the close is scripted to fail, so a failing close does
     not show up as a leak. */
  --openStores;
  if (store->closeError) {
    errno = (int)store->closeError;
    return 0;
  }
  errno = 0;
  return 1;
}

void* CertCreateCertificateContext(uint32_t dwCertEncodingType, const unsigned char* pbCertEncoded,
                                   uint32_t cbCertEncoded) {
  event("CertCreateCertificateContext");
  recorded[R_CREATE_ENCODING] = dwCertEncodingType;
  recorded[R_CREATE_LENGTH] = cbCertEncoded;
  if (createError) {
    errno = (int)createError;
    return 0;
  }
  Context* context = calloc(1, sizeof *context);
  /* The context gets its own copy, and calloc leaves hCertStore null, which tells
     CertFreeCertificateContext to free that copy too. */
  context->pbCertEncoded = malloc(cbCertEncoded ? cbCertEncoded : 1);
  memcpy((void*)context->pbCertEncoded, pbCertEncoded, cbCertEncoded);
  context->cbCertEncoded = cbCertEncoded;
  ++liveContexts;
  errno = 0;
  return context;
}

int32_t CertFreeCertificateContext(const void* pCertContext) {
  /* Logged before the null test, so a call with null appears in the events although it changes no
     counter. */
  event("CertFreeCertificateContext");
  if (pCertContext) {
    const Context* context = (const Context*)pCertContext;
    if (!context->hCertStore) free((void*)context->pbCertEncoded);
    free((void*)pCertContext);
    --liveContexts;
  }
  return 1;
}

int32_t CertGetCertificateChain(const void* hChainEngine, const void* pCertContext, const void* pTime,
                                const void* hAdditionalStore, const void* pChainPara, uint32_t dwFlags,
                                const void* pvReserved, void** ppChainContext) {
  event("CertGetCertificateChain");
  recorded[R_CHAIN_FLAGS] = dwFlags;
  recorded[R_CHAIN_NULLS] = hChainEngine == 0 && pTime == 0 && hAdditionalStore == 0 && pvReserved == 0 && pCertContext;
  uint32_t size, type;
  /* Reads the parameter block by byte offset: the size at 0 and the type at 8, past the padding
     before an 8-byte aligned member. */
  memcpy(&size, pChainPara, 4);
  memcpy(&type, (const char*)pChainPara + 8, 4);
  recorded[R_CHAIN_PARA_SIZE] = size;
  recorded[R_CHAIN_PARA_TYPE] = type;
  if (chainError) {
    errno = (int)chainError;
    return 0;
  }
  errno = 0;
  /* Success without a chain: ppChainContext is not written, so the caller sees whatever it put
     there, and no live chain is counted. */
  if (chainNull) return 1;
  /* The pointer kept in `rest` starts at offset 4, which is not aligned for 8 bytes, hence memcpy
     here and in the policy check. The context is neither copied nor counted again, so it must
     outlive that check. */
  ChainContext* chain = calloc(1, sizeof *chain);
  chain->cbSize = (uint32_t)chainCbSize;
  /* The chain remembers its certificate, for the policy's verdict. */
  memcpy(chain->rest, &pCertContext, sizeof pCertContext);
  ++liveChains;
  *ppChainContext = chain;
  return 1;
}

int32_t CertVerifyCertificateChainPolicy(const void* pszPolicyOID, const void* pChainContext, const void* pPolicyPara,
                                         void* pPolicyStatus) {
  event("CertVerifyCertificateChainPolicy");
  recorded[R_POLICY_OID] = (int64_t)(uintptr_t)pszPolicyOID;
  uint32_t paraSize, paraFlags, statusSize, statusError;
  memcpy(&paraSize, pPolicyPara, 4);
  memcpy(&paraFlags, (const char*)pPolicyPara + 4, 4);
  /* Captures what the caller put into the status before it is changed, so a test can see whether
     the error field was preset. */
  memcpy(&statusSize, pPolicyStatus, 4);
  memcpy(&statusError, (const char*)pPolicyStatus + 4, 4);
  recorded[R_POLICY_PARA_SIZE] = paraSize;
  recorded[R_POLICY_PARA_FLAGS] = paraFlags;
  recorded[R_POLICY_STATUS_SIZE] = statusSize;
  recorded[R_POLICY_STATUS_ERROR] = statusError;
  if (policyCallError) {
    errno = (int)policyCallError;
    return 0;
  }
  errno = 0;
  /* Reports success while leaving the status alone, so the caller finds its own initial error
     value there. */
  if (policyLeaveUntouched) return 1;
  const ChainContext* chain = (const ChainContext*)pChainContext;
  const Context* context;
  memcpy(&context, chain->rest, sizeof context);
  uint32_t verdict = 0;
  /* The loop runs to the end, so if the same encoding was refused twice the later verdict wins.
     With no match the verdict stays 0. */
  for (int i = 0; i < refusedCount; ++i) {
    if (refused[i].length == context->cbCertEncoded &&
        memcmp(refused[i].der, context->pbCertEncoded, context->cbCertEncoded) == 0) {
      verdict = refused[i].verdict;
    }
  }
  /* Only the four bytes at offset 4, the error field, are written; the rest of the caller's status
     keeps its contents. */
  memcpy((char*)pPolicyStatus + 4, &verdict, 4);
  return 1;
}

void CertFreeCertificateChain(const void* pChainContext) {
  event("CertFreeCertificateChain");
  free((void*)pChainContext);
  --liveChains;
}
