/*
 * Declares opaque handles and plain C calls that feed bytes to a terminal and read its screen back
 * as text. A terminal comes first and is written to or resized; a formatter made over it then
 * fills a buffer, which goes back through ghostty_free. The calls that return int32_t give 0 on
 * success and -1 for arguments they refuse.
 */
#pragma once
// The C interface of the terminal-emulation library that the supervisor loads at run time.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct GhosttyTerminal GhosttyTerminal;
typedef struct GhosttyFormatter GhosttyFormatter;

const char* ghostty_build_info(void);
const char* ghostty_type_json(void);
int32_t ghostty_terminal_new(const void* allocator, GhosttyTerminal** out, uint16_t cols, uint16_t rows);
void ghostty_terminal_free(GhosttyTerminal* terminal);
void ghostty_terminal_vt_write(GhosttyTerminal* terminal, const uint8_t* bytes, size_t length);
int32_t ghostty_terminal_resize(GhosttyTerminal* terminal, uint16_t cols, uint16_t rows, uint32_t a, uint32_t b);
int32_t ghostty_formatter_terminal_new(const void* allocator, GhosttyFormatter** out, GhosttyTerminal* terminal,
                                       const void* options);
int32_t ghostty_formatter_format_alloc(GhosttyFormatter* formatter, const void* allocator, uint8_t** data,
                                       size_t* length);
void ghostty_formatter_free(GhosttyFormatter* formatter);
void ghostty_free(const void* allocator, uint8_t* data, size_t length);

#ifdef __cplusplus
}
#endif
