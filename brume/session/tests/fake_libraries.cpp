// Stand-ins for the libraries the supervisor loads at run time, built in variants that lack an
// entry point or fail a call.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {

#if defined(FAKE_SCREEN)
int32_t ghostty_terminal_new(const void*, void** out, uint16_t, uint16_t) {
#if defined(FAKE_NEW_FAILS)
  (void)out;
  return -1;
#else
  *out = std::malloc(1);
  return 0;
#endif
}
const char* ghostty_build_info(void) { return "fake"; }
#if !defined(FAKE_NO_TYPE_JSON)
const char* ghostty_type_json(void) { return "{}"; }
#endif
void ghostty_terminal_free(void* t) { std::free(t); }
void ghostty_terminal_vt_write(void*, const uint8_t*, size_t) {}
int32_t ghostty_terminal_resize(void*, uint16_t, uint16_t, uint32_t, uint32_t) { return -3; }
int32_t ghostty_formatter_terminal_new(const void*, void** out, void*, const void*) {
#if defined(FAKE_FORMATTER_FAILS)
  *out = reinterpret_cast<void*>(0x1);  // written, yet not to be freed
  return 5;
#else
  *out = std::malloc(1);
  return 0;
#endif
}
int32_t ghostty_formatter_format_alloc(void*, const void*, uint8_t** data, size_t* length) {
  *data = nullptr;  // success without a buffer
  *length = 0;
  return 0;
}
#if !defined(FAKE_NO_FORMATTER_FREE)
void ghostty_formatter_free(void* f) { std::free(f); }
#endif
void ghostty_free(const void*, uint8_t* data, size_t) { std::free(data); }
#endif

#if defined(FAKE_CONPTY)
int32_t CreatePseudoConsole(void) { return 0; }
#if !defined(FAKE_NO_RESIZE)
int32_t ResizePseudoConsole(void) { return 0; }
#endif
void ClosePseudoConsole(void) {}
#endif
}
