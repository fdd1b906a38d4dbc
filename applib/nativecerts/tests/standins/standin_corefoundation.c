/* Stands in for CoreFoundation on Linux: reference-counted objects of the kinds the macOS reader uses,
   with counters that let tests check that every owned object is released exactly once. Objects are
   never freed, so a release too many is counted instead of corrupting memory. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "standin_corefoundation.h"

#define MAX_OBJECTS 65536

static StandinObject* objects[MAX_OBJECTS];
static int objectCount;
static int overReleases;
static int typeIdCalls;
static int booleanGetValueCalls;
static uint8_t trueByte = 1;

typedef struct {
  intptr_t version;
  void* retain;
  void* release;
  void* copyDescription;
  void* equal;
} CallBacks;
const CallBacks kCFTypeArrayCallBacks = {0, 0, 0, 0, 0};
const CallBacks kCFTypeDictionaryKeyCallBacks = {0, 0, 0, 0, 0};
const CallBacks kCFTypeDictionaryValueCallBacks = {0, 0, 0, 0, 0};

static StandinObject trueObject = {.type = STANDIN_BOOLEAN, .refs = 1, .number = 1, .immortal = 1};
const void* kCFBooleanTrue = &trueObject;

StandinObject* standin_cf_new(int64_t type) {
  StandinObject* object = calloc(1, sizeof *object);
  object->type = type;
  object->refs = 1;
  if (objectCount < MAX_OBJECTS) objects[objectCount++] = object;
  return object;
}

void standin_cf_retain(const void* reference) {
  StandinObject* object = (StandinObject*)reference;
  if (!object->immortal) ++object->refs;
}

void CFRelease(const void* reference) {
  StandinObject* object = (StandinObject*)reference;
  if (object->immortal) return;
  if (object->refs <= 0) {
    ++overReleases;
    return;
  }
  if (--object->refs > 0) return;
  if (object->retainsItems) {
    for (int64_t i = 0; i < object->count; ++i) {
      CFRelease(object->items[i]);
      if (object->keys) CFRelease(object->keys[i]);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (object->owned[i]) CFRelease(object->owned[i]);
  }
}

int64_t CFGetTypeID(const void* reference) { return ((const StandinObject*)reference)->type; }

static int sameValue(const StandinObject* a, const StandinObject* b) {
  if (a == b) return 1;
  if (a->type != b->type) return 0;
  if (a->type == STANDIN_STRING || a->type == STANDIN_DATA) {
    return a->length == b->length && memcmp(a->bytes, b->bytes, (size_t)a->length) == 0;
  }
  if (a->type == STANDIN_NUMBER) return a->number == b->number;
  return 0;
}

uint8_t CFEqual(const void* a, const void* b) { return sameValue(a, b) ? trueByte : 0; }

const void* standin_cf_string(const char* text) {
  StandinObject* object = standin_cf_new(STANDIN_STRING);
  object->length = (int64_t)strlen(text);
  object->bytes = malloc((size_t)object->length + 1);
  memcpy(object->bytes, text, (size_t)object->length + 1);
  return object;
}

const void* CFCopyDescription(const void* reference) {
  const StandinObject* object = reference;
  char text[512];
  if (object->label[0]) {
    snprintf(text, sizeof text, "%s", object->label);
  } else if (object->type == STANDIN_ARRAY) {
    snprintf(text, sizeof text, "<array of %lld>", (long long)object->count);
  } else {
    snprintf(text, sizeof text, "<object of type %lld>", (long long)object->type);
  }
  return standin_cf_string(text);
}

#define TYPE_ID(name, value) \
  int64_t name(void) {       \
    ++typeIdCalls;           \
    return value;            \
  }
TYPE_ID(CFArrayGetTypeID, STANDIN_ARRAY)
TYPE_ID(CFDictionaryGetTypeID, STANDIN_DICTIONARY)
TYPE_ID(CFStringGetTypeID, STANDIN_STRING)
TYPE_ID(CFNumberGetTypeID, STANDIN_NUMBER)
TYPE_ID(CFDataGetTypeID, STANDIN_DATA)
TYPE_ID(CFErrorGetTypeID, STANDIN_ERROR)

uint8_t CFBooleanGetValue(const void* reference) {
  ++booleanGetValueCalls;
#ifdef STANDIN_TRUE_READS_FALSE
  (void)reference;
  return 0;
#else
  return ((const StandinObject*)reference)->number ? 1 : 0;
#endif
}

const void* CFArrayCreate(const void* allocator, const void** values, int64_t count, const void* callBacks) {
  (void)allocator;
  StandinObject* array = standin_cf_new(STANDIN_ARRAY);
  array->count = count;
  array->items = calloc((size_t)(count ? count : 1), sizeof(void*));
  if (count) memcpy(array->items, values, (size_t)count * sizeof(void*));
  array->retainsItems = callBacks == &kCFTypeArrayCallBacks;
  if (array->retainsItems) {
    for (int64_t i = 0; i < count; ++i) standin_cf_retain(array->items[i]);
  }
  return array;
}

int64_t CFArrayGetCount(const void* array) { return ((const StandinObject*)array)->count; }
const void* CFArrayGetValueAtIndex(const void* array, int64_t index) {
  return ((const StandinObject*)array)->items[index];
}

const void* CFDictionaryCreate(const void* allocator, const void** keys, const void** values, int64_t count,
                               const void* keyCallBacks, const void* valueCallBacks) {
  (void)allocator;
  StandinObject* dictionary = standin_cf_new(STANDIN_DICTIONARY);
  dictionary->count = count;
  dictionary->items = calloc((size_t)(count ? count : 1), sizeof(void*));
  dictionary->keys = calloc((size_t)(count ? count : 1), sizeof(void*));
  if (count) memcpy(dictionary->items, values, (size_t)count * sizeof(void*));
  if (count) memcpy(dictionary->keys, keys, (size_t)count * sizeof(void*));
  dictionary->retainsItems =
      keyCallBacks == &kCFTypeDictionaryKeyCallBacks && valueCallBacks == &kCFTypeDictionaryValueCallBacks;
  if (dictionary->retainsItems) {
    for (int64_t i = 0; i < count; ++i) {
      standin_cf_retain(dictionary->items[i]);
      standin_cf_retain(dictionary->keys[i]);
    }
  }
  return dictionary;
}

int64_t CFDictionaryGetCount(const void* dictionary) { return ((const StandinObject*)dictionary)->count; }
const void* CFDictionaryGetValue(const void* dictionary, const void* key) {
  const StandinObject* d = dictionary;
  for (int64_t i = 0; i < d->count; ++i) {
    if (sameValue(d->keys[i], key)) return d->items[i];
  }
  return 0;
}

const void* CFStringCreateWithBytes(const void* allocator, const uint8_t* bytes, int64_t count, uint32_t encoding,
                                    uint8_t isExternalRepresentation) {
  (void)allocator;
  if (encoding != 0x08000100u || isExternalRepresentation) return 0;
  StandinObject* string = standin_cf_new(STANDIN_STRING);
  string->length = count;
  string->bytes = malloc((size_t)count + 1);
  if (count) memcpy(string->bytes, bytes, (size_t)count);
  string->bytes[count] = 0;
  return string;
}

int64_t CFStringGetLength(const void* string) {
  const StandinObject* s = string;
  int64_t units = 0;
  for (int64_t i = 0; i < s->length; ++i) {
    const uint8_t byte = (uint8_t)s->bytes[i];
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

int64_t CFStringGetMaximumSizeForEncoding(int64_t length, uint32_t encoding) {
  return encoding == 0x08000100u ? length * 3 : -1;
}

uint8_t CFStringGetCString(const void* string, char* buffer, int64_t size, uint32_t encoding) {
  const StandinObject* s = string;
  if (encoding != 0x08000100u || s->length + 1 > size) return 0;
  memcpy(buffer, s->bytes, (size_t)s->length + 1);
  return trueByte;
}

const void* standin_cf_number(int64_t value) {
  StandinObject* number = standin_cf_new(STANDIN_NUMBER);
  number->number = value;
  return number;
}

const void* standin_cf_unrepresentable_number(void) {
  StandinObject* number = standin_cf_new(STANDIN_NUMBER);
  number->unrepresentable = 1;
  return number;
}

uint8_t CFNumberGetValue(const void* number, int64_t type, void* value) {
  const StandinObject* n = number;
  if (type != 4 || n->unrepresentable) return 0;
  memcpy(value, &n->number, 8);
  return trueByte;
}

const void* standin_cf_data(const void* bytes, int64_t length) {
  StandinObject* data = standin_cf_new(STANDIN_DATA);
  data->length = length;
  data->bytes = malloc((size_t)(length ? length : 1));
  if (length) memcpy(data->bytes, bytes, (size_t)length);
  return data;
}

int64_t CFDataGetLength(const void* data) { return ((const StandinObject*)data)->length; }
const void* CFDataGetBytePtr(const void* data) { return ((const StandinObject*)data)->bytes; }

const void* standin_cf_error(const char* domain, int64_t code, const char* description) {
  StandinObject* error = standin_cf_new(STANDIN_ERROR);
  error->owned[0] = (void*)standin_cf_string(domain);
  error->owned[1] = (void*)standin_cf_string(description);
  error->number = code;
  return error;
}

const void* CFErrorGetDomain(const void* error) { return ((const StandinObject*)error)->owned[0]; }
int64_t CFErrorGetCode(const void* error) { return ((const StandinObject*)error)->number; }
#ifndef STANDIN_OMIT_CFErrorCopyDescription
const void* CFErrorCopyDescription(const void* error) {
  const void* description = ((const StandinObject*)error)->owned[1];
  standin_cf_retain(description);
  return description;
}
#endif

const void* standin_cf_array(const void** items, int64_t count) {
  return CFArrayCreate(0, items, count, &kCFTypeArrayCallBacks);
}
const void* standin_cf_dictionary(const void** keys, const void** values, int64_t count) {
  return CFDictionaryCreate(0, keys, values, count, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

int standin_cf_live(void) {
  int live = 0;
  for (int i = 0; i < objectCount; ++i) live += objects[i]->refs > 0 && !objects[i]->immortal;
  return live;
}
int standin_cf_over_releases(void) { return overReleases; }
int64_t standin_cf_refs(const void* reference) { return ((const StandinObject*)reference)->refs; }
void standin_cf_set_true_byte(uint8_t value) { trueByte = value; }
int standin_cf_type_id_calls(void) { return typeIdCalls; }
int standin_cf_boolean_get_value_calls(void) { return booleanGetValueCalls; }
void standin_cf_set_label(const void* reference, const char* label) {
  strncpy(((StandinObject*)reference)->label, label, sizeof ((StandinObject*)reference)->label - 1);
}
void standin_cf_make_immortal(const void* reference) { ((StandinObject*)reference)->immortal = 1; }
