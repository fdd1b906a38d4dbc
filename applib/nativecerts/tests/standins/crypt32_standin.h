#pragma once
// The control functions of the Crypt32 and Kernel32 stand-ins the Windows tests load.

#include <cstdint>

extern "C" {
void standin_crypt32_reset();
void standin_crypt32_add_store(uint32_t location, const char* name);
void standin_crypt32_add_cert(uint32_t location, const char* name, const void* der, uint32_t length);
void standin_crypt32_fail_open(uint32_t location, const char* name, uint32_t code);
void standin_crypt32_fail_enum(uint32_t location, const char* name, int after, uint32_t code);
void standin_crypt32_fail_close(uint32_t location, const char* name, uint32_t code);
void standin_crypt32_refuse(const void* der, uint32_t length, uint32_t verdict);
void standin_crypt32_script_validation(uint32_t createError, uint32_t chainError, int nullChain, int32_t cbSize,
                                       uint32_t policyCallError, int leaveUntouched);
const char* standin_crypt32_events();
int standin_crypt32_live();
int64_t standin_crypt32_recorded(int which);

void standin_kernel32_reset();
void standin_kernel32_set_message(uint32_t code, const char* text);
uint32_t standin_kernel32_calls();
uint32_t standin_kernel32_last_flags();
uint32_t standin_kernel32_last_language();
uint32_t standin_kernel32_last_size();
int standin_kernel32_last_pointers_null();
}

namespace standin {
enum Recorded {
  OpenProvider, OpenEncoding, OpenProvNull, OpenFlags, CloseFlags, CreateEncoding, CreateLength, ChainFlags,
  ChainNulls, ChainParaSize, ChainParaType, PolicyOid, PolicyParaSize, PolicyParaFlags, PolicyStatusSize,
  PolicyStatusError, EnumFirstPrevNull
};
}
