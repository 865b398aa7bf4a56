// The PKCS#11 types and our vendor constants. Include this header, never p11-kit's own: that one leaves lower-case
// macros behind which rename other libraries' fields.
#pragma once

#define CRYPTOKI_EXPORTS
#include <p11-kit/pkcs11.h>

#undef aad_len
#undef aad_ptr
#undef counter_bits
#undef data_params
#undef hash_alg
#undef iv_bits
#undef iv_len
#undef iv_ptr
#undef public_data
#undef public_data_len
#undef s_len
#undef shared_data
#undef shared_data_len
#undef source_data
#undef source_data_len
#undef string_data
#undef string_data_len
#undef tag_bits

#include <useal_pkcs11.h>

static_assert(sizeof(CK_ULONG) == 4 && sizeof(CK_ATTRIBUTE) == 16 && sizeof(CK_TOKEN_INFO) == 160 &&
                  sizeof(CK_FUNCTION_LIST) == 546,
              "Cryptoki on Windows has a 32-bit CK_ULONG and packed structures");
