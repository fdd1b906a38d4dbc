#pragma once
// The C interface of libbrume_ide.so: JSON-RPC 2.0 text in, one message per line; replies and
// notifications out in batches.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BRUME_IDE_OK 0
#define BRUME_IDE_NOT_UTF8 1
#define BRUME_IDE_NULL_ARGUMENT 2
#define BRUME_IDE_NO_CONNECTION 3
#define BRUME_IDE_RECEIVE_BUSY 4
#define BRUME_IDE_LINE_TOO_LONG 5
#define BRUME_IDE_INPUT_FULL 6
#define BRUME_IDE_TIMEOUT 7

const char* brume_ide_version(void);
int32_t brume_ide_connect(uint64_t* out_connection);
int32_t brume_ide_send(uint64_t connection, const uint8_t* data, uint64_t length);
int32_t brume_ide_receive(uint64_t connection, int64_t timeout_ms, uint8_t** out_buffer, uint64_t* out_length);
void brume_ide_free(uint8_t* buffer, uint64_t length);
void brume_ide_disconnect(uint64_t connection);

#ifdef __cplusplus
}
#endif
