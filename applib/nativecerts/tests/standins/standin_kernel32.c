/* Stands in for Kernel32's FormatMessageW on Linux: scripted system texts per error code. */
#include <stdint.h>
#include <string.h>

/* Answers message lookups from a small table of codes and texts, and keeps the arguments of the
   latest call for tests to inspect. Texts are set before the lookup, and the first entry with a
   matching code wins. An unknown code and a buffer that is too small both return 0. */
#define MAX_MESSAGES 16

static struct {
  uint32_t code;
  char text[256];
} messages[MAX_MESSAGES];
static int messageCount;
static uint32_t lastFlags, lastLanguage, lastSize, calls;
static const void* lastSource;
static const void* lastArguments;

void standin_kernel32_reset(void) {
  messageCount = 0;
  calls = 0;
}
/* The text, ASCII, returned for `code`. */
void standin_kernel32_set_message(uint32_t code, const char* text) {
  messages[messageCount].code = code;
  /* strncpy fills the rest of its 255 bytes with zeros, so a slot reused after a reset keeps
     nothing of a longer old text. */
  strncpy(messages[messageCount].text, text, sizeof messages[messageCount].text - 1);
  ++messageCount;
}
uint32_t standin_kernel32_calls(void) { return calls; }
uint32_t standin_kernel32_last_flags(void) { return lastFlags; }
uint32_t standin_kernel32_last_language(void) { return lastLanguage; }
uint32_t standin_kernel32_last_size(void) { return lastSize; }
int standin_kernel32_last_pointers_null(void) { return lastSource == 0 && lastArguments == 0; }

uint32_t FormatMessageW(uint32_t dwFlags, const void* lpSource, uint32_t dwMessageId, uint32_t dwLanguageId,
                        void* lpBuffer, uint32_t nSize, void* Arguments) {
  ++calls;
  lastFlags = dwFlags;
  lastSource = lpSource;
  lastLanguage = dwLanguageId;
  lastSize = nSize;
  lastArguments = Arguments;
  for (int i = 0; i < messageCount; ++i) {
    if (messages[i].code != dwMessageId) continue;
    const size_t length = strlen(messages[i].text);
    /* nSize counts UTF-16 units including the terminator: a text of 5 characters needs 6. */
    if (length + 1 > nSize) return 0;
    uint16_t* out = (uint16_t*)lpBuffer;
    for (size_t k = 0; k < length; ++k) out[k] = (uint16_t)(unsigned char)messages[i].text[k];
    out[length] = 0;
    return (uint32_t)length;
  }
  return 0;
}
