/* Stands in for the Security framework on Linux: keychain items, trust settings per domain,
   scripted SSL evaluations and status texts, over the CoreFoundation stand-in's objects. */
#include <stdint.h>
#include <string.h>

#include "standin_corefoundation.h"

/* Answers keychain, policy and trust calls from a table of certificate items that tests fill and
   script. A search returns the listed certificates, and later calls find the item again by the
   certificate's address. The objects are StandinObjects whose `owned` slots link a trust to its
   certificates and policies. Static flags note whether the arguments had the expected form, and
   scripted statuses replace the normal answers. */
#define MAX_ITEMS 16

const void* kSecClass;
const void* kSecClassCertificate;
const void* kSecMatchLimit;
const void* kSecMatchLimitAll;
const void* kSecMatchSearchList;
const void* kSecReturnRef;
const void* kSecPolicyAppleSSL;
const void* kSecPolicyOid;
extern const void* kCFBooleanTrue;

static const void* immortalString(const char* text) {
  const void* string = standin_cf_string(text);
  standin_cf_make_immortal(string);
  return string;
}

/* Runs when the program or library is loaded, before main or before dlopen returns, so the
   constants are set by the time a caller reads them. */
__attribute__((constructor)) static void makeConstants(void) {
  kSecClass = immortalString("class");
  kSecClassCertificate = immortalString("cert");
  kSecMatchLimit = immortalString("m_Limit");
  kSecMatchLimitAll = immortalString("m_LimitAll");
  kSecMatchSearchList = immortalString("m_SearchList");
  kSecReturnRef = immortalString("r_Ref");
  kSecPolicyAppleSSL = immortalString("1.2.840.113635.100.1.3");
  kSecPolicyOid = immortalString("SecPolicyOid");
}

typedef struct {
  const void* certificate;
  /* Both arrays are indexed by trust settings domain, so 0 and 1 are the only valid domains here. */
  int32_t settingsStatus[2];
  const void* settings[2]; /* held by the script, handed out retained */
  int evaluation;          /* 0 trusted, 1 error object, 2 false without error */
  const void* evaluationError;
  int nullDataFrom; /* SecCertificateCopyData answers NULL from this call on (0: never) */
  int dataCalls;
} Item;

static Item items[MAX_ITEMS];
static int itemCount;
static int32_t copyMatchingStatus;
static int copyMatchingNullResult;
static int32_t trustCreateStatus;
static uint8_t evaluationTrueByte = 1;
static int settingsCalls[2];
static int queryWellFormed;
static int policyArgumentsFixed;
static int trustGotOnePolicy;

/* Forgets the items without releasing their certificates or scripted settings; whoever holds those
   references still has to release them. */
void standin_sec_reset(void) {
  itemCount = 0;
  copyMatchingStatus = 0;
  copyMatchingNullResult = 0;
  trustCreateStatus = 0;
  evaluationTrueByte = 1;
  settingsCalls[0] = settingsCalls[1] = 0;
  queryWellFormed = policyArgumentsFixed = trustGotOnePolicy = 0;
}

/* Compares addresses, not contents, so two certificates with equal bytes are separate items. For
   one listed twice the first entry is found, and scripting or counting after that touches this
   entry alone. */
static Item* itemOf(const void* certificate) {
  for (int i = 0; i < itemCount; ++i) {
    if (items[i].certificate == certificate) return &items[i];
  }
  return 0;
}

/* A keychain item holding `der`; the keychain keeps one reference. */
const void* standin_sec_add_certificate(const void* der, int64_t length, const char* description) {
  StandinObject* certificate = standin_cf_new(STANDIN_CERTIFICATE);
  /* Slot 0 is where SecCertificateCopyData looks for the encoded bytes. */
  certificate->owned[0] = (void*)standin_cf_data(der, length);
  standin_cf_set_label(certificate, description);
  Item* item = &items[itemCount++];
  memset(item, 0, sizeof *item);
  item->certificate = certificate;
  /* Until a test scripts them, both domains report this failure status, the same one an empty
     keychain gives to a search. */
  item->settingsStatus[0] = item->settingsStatus[1] = -25300;
  return certificate;
}
/* The same certificate object listed once more, as from a second keychain. */
void standin_sec_add_again(const void* certificate) {
  items[itemCount] = *itemOf(certificate);
  ++itemCount;
}
/* No reference is taken on `settings`, so the object must stay alive as long as the item can be
   asked. They are handed out only with status 0; any other status is returned instead. */
void standin_sec_set_trust_settings(const void* certificate, int32_t domain, int32_t status, const void* settings) {
  Item* item = itemOf(certificate);
  item->settingsStatus[domain] = status;
  item->settings[domain] = settings;
}
void standin_sec_set_evaluation(const void* certificate, int mode, const void* error) {
  Item* item = itemOf(certificate);
  item->evaluation = mode;
  item->evaluationError = error;
}
void standin_sec_set_null_data_from(const void* certificate, int call) { itemOf(certificate)->nullDataFrom = call; }
void standin_sec_set_copy_matching(int32_t status, int nullResult) {
  copyMatchingStatus = status;
  copyMatchingNullResult = nullResult;
}
void standin_sec_set_trust_create_status(int32_t status) { trustCreateStatus = status; }
/* The byte is returned as a signed value without being normalised: 0xFF reaches the caller as -1,
   which is true but not equal to 1. */
void standin_sec_set_evaluation_true_byte(uint8_t value) { evaluationTrueByte = value; }
int standin_sec_settings_calls(int32_t domain) { return settingsCalls[domain]; }
int standin_sec_query_well_formed(void) { return queryWellFormed; }
int standin_sec_policy_arguments_fixed(void) { return policyArgumentsFixed; }
int standin_sec_trust_got_one_policy(void) { return trustGotOnePolicy; }

static const void* policyWithOid(const void* oid) {
  StandinObject* policy = standin_cf_new(STANDIN_POLICY);
  const void* keys[] = {kSecPolicyOid};
  const void* values[] = {oid};
  policy->owned[0] = (void*)standin_cf_dictionary(keys, values, 1);
  return policy;
}
const void* standin_sec_policy_with_oid(const char* oid) {
  const void* text = standin_cf_string(oid);
  const void* policy = policyWithOid(text);
  /* Drops this function's own reference; the policy's dictionary must hold one of its own for the
     text to stay valid. */
  CFRelease(text);
  return policy;
}

int64_t SecCertificateGetTypeID(void) { return STANDIN_CERTIFICATE; }
int64_t SecPolicyGetTypeID(void) { return STANDIN_POLICY; }

/* The checks run in a fixed order: a malformed query gives -50 even if another status is scripted,
   then come the scripted status, the empty keychain and the null result. */
int32_t SecItemCopyMatching(const void* query, const void** result) {
  extern const void* CFDictionaryGetValue(const void*, const void*);
  extern int64_t CFDictionaryGetCount(const void*);
  queryWellFormed = CFDictionaryGetCount(query) == 3 && CFDictionaryGetValue(query, kSecClass) == kSecClassCertificate &&
                    CFDictionaryGetValue(query, kSecMatchLimit) == kSecMatchLimitAll &&
                    CFDictionaryGetValue(query, kSecReturnRef) == kCFBooleanTrue;
  if (!queryWellFormed) return -50;
  if (copyMatchingStatus) return copyMatchingStatus;
  if (itemCount == 0) return -25300;
  /* Success with `result` left unwritten, so the caller sees the value it had put there before the
     call. */
  if (copyMatchingNullResult) return 0;
  const void* found[MAX_ITEMS];
  for (int i = 0; i < itemCount; ++i) found[i] = items[i].certificate;
  *result = standin_cf_array(found, itemCount);
  return 0;
}

#ifndef STANDIN_OMIT_SecKeychainOpen
/* Fails with -4 whatever the path and never writes `keychain`. Defining
   STANDIN_OMIT_SecKeychainOpen leaves the symbol out, as on a system that lacks the function. */
int32_t SecKeychainOpen(const char* path, const void** keychain) {
  (void)path;
  (void)keychain;
  return -4;
}
#endif

const void* SecCertificateCopyData(const void* certificate) {
  Item* item = itemOf(certificate);
  /* dataCalls advances only while nullDataFrom is set, because && stops early. With nullDataFrom
     at 2, the first call counts to 1 and returns data; the second and later ones return NULL. */
  if (item && item->nullDataFrom && ++item->dataCalls >= item->nullDataFrom) return 0;
  const StandinObject* data = ((const StandinObject*)certificate)->owned[0];
  /* A fresh data object is made per call, which the caller owns and must release. */
  return standin_cf_data(data->bytes, data->length);
}

const void* SecPolicyCreateSSL(int8_t server, const void* hostname) {
  policyArgumentsFixed = server == 0 && hostname == 0;
  return policyWithOid(kSecPolicyAppleSSL);
}

const void* SecPolicyCopyProperties(const void* policy) {
  const void* properties = ((const StandinObject*)policy)->owned[0];
  /* The policy keeps its own reference, so the caller needs an extra one to release. */
  standin_cf_retain(properties);
  return properties;
}

int32_t SecTrustCreateWithCertificates(const void* certificates, const void* policies, const void** trust) {
  /* Tells a policy passed directly from one wrapped in an array, whose type would be
     STANDIN_ARRAY. It is noted before the scripted status, so it is valid even when creation
     fails. */
  trustGotOnePolicy = ((const StandinObject*)policies)->type == STANDIN_POLICY;
  if (trustCreateStatus) return trustCreateStatus;
  StandinObject* created = standin_cf_new(STANDIN_TRUST);
  /* The trust takes its own references, which go when it is released, so the caller may release
     the certificates and policies straight after this call. */
  standin_cf_retain(certificates);
  standin_cf_retain(policies);
  created->owned[0] = (void*)certificates;
  created->owned[1] = (void*)policies;
  *trust = created;
  return 0;
}

int8_t SecTrustEvaluateWithError(const void* trust, const void** error) {
  const StandinObject* certificates = ((const StandinObject*)trust)->owned[0];
  /* Only the first certificate of the array decides, and the array must not be empty. One that was
     never added as an item evaluates as trusted. */
  const Item* item = itemOf(certificates->items[0]);
  if (!item || item->evaluation == 0) return (int8_t)evaluationTrueByte;
  if (item->evaluation == 1) {
    /* The caller owns the error it receives, so the script's object is retained first. Mode 2
       skips this and leaves `error` unwritten. */
    standin_cf_retain(item->evaluationError);
    *error = item->evaluationError;
  }
  return 0;
}

int32_t SecTrustSettingsCopyTrustSettings(const void* certificate, int32_t domain, const void** settings) {
  /* Counted before the status is looked at, so failing queries are included. */
  ++settingsCalls[domain];
  const Item* item = itemOf(certificate);
  if (item->settingsStatus[domain] != 0) return item->settingsStatus[domain];
  /* Status 0 with null settings is a valid script: the call succeeds and hands out null, and there
     is nothing to retain. */
  if (item->settings[domain]) standin_cf_retain(item->settings[domain]);
  *settings = item->settings[domain];
  return 0;
}

/* Only two statuses have a text, returned as a new string for the caller to release. Any other
   gives NULL, so callers need a fallback wording. */
const void* SecCopyErrorMessageString(int32_t status, const void* reserved) {
  (void)reserved;
  if (status == -25299) return standin_cf_string("The specified item already exists in the keychain.");
  if (status == -25293) return standin_cf_string("The user name or passphrase you entered is not correct.");
  return 0;
}
