#pragma once
// The control functions of the Security stand-in the macOS tests load.

#include <cstdint>

#include "applib/nativecerts/tests/standins/standin_corefoundation.h"

extern "C" {
void standin_sec_reset();
const void* standin_sec_add_certificate(const void* der, int64_t length, const char* description);
void standin_sec_add_again(const void* certificate);
void standin_sec_set_trust_settings(const void* certificate, int32_t domain, int32_t status, const void* settings);
void standin_sec_set_evaluation(const void* certificate, int mode, const void* error);
void standin_sec_set_null_data_from(const void* certificate, int call);
void standin_sec_set_copy_matching(int32_t status, int nullResult);
void standin_sec_set_trust_create_status(int32_t status);
void standin_sec_set_evaluation_true_byte(uint8_t value);
int standin_sec_settings_calls(int32_t domain);
int standin_sec_query_well_formed();
int standin_sec_policy_arguments_fixed();
int standin_sec_trust_got_one_policy();
const void* standin_sec_policy_with_oid(const char* oid);
}
