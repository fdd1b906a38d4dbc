/* The object model of the CoreFoundation stand-in, shared with the Security stand-in and the tests. */
#ifndef STANDIN_COREFOUNDATION_H
#define STANDIN_COREFOUNDATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  STANDIN_ARRAY = 1, STANDIN_DICTIONARY, STANDIN_STRING, STANDIN_NUMBER, STANDIN_DATA, STANDIN_ERROR,
  STANDIN_BOOLEAN, STANDIN_CERTIFICATE = 20, STANDIN_POLICY, STANDIN_TRUST
};

typedef struct StandinObject {
  int64_t type;
  int64_t refs;
  int64_t number; /* a number's value, an error's code, a boolean's truth */
  int immortal;
  int unrepresentable;
  int retainsItems;
  int64_t count;
  const void** items;
  const void** keys;
  char* bytes;
  int64_t length;
  /* The meaning of a slot depends on the type: slot 0 is a certificate's encoded data or a
     policy's property dictionary, while a trust keeps its certificates in slot 0 and its policies
     in slot 1. */
  void* owned[3]; /* released with the object */
  char label[256];
} StandinObject;

StandinObject* standin_cf_new(int64_t type);
void standin_cf_retain(const void* reference);
const void* standin_cf_string(const char* text);
const void* standin_cf_number(int64_t value);
const void* standin_cf_unrepresentable_number(void);
const void* standin_cf_data(const void* bytes, int64_t length);
const void* standin_cf_error(const char* domain, int64_t code, const char* description);
const void* standin_cf_array(const void** items, int64_t count);
const void* standin_cf_dictionary(const void** keys, const void** values, int64_t count);
int standin_cf_live(void);
int standin_cf_over_releases(void);
int64_t standin_cf_refs(const void* reference);
void standin_cf_set_true_byte(uint8_t value);
int standin_cf_type_id_calls(void);
int standin_cf_boolean_get_value_calls(void);
void standin_cf_set_label(const void* reference, const char* label);
void standin_cf_make_immortal(const void* reference);
void CFRelease(const void* reference);

#ifdef __cplusplus
}
#endif

#endif
