/* The vendor header as a C program includes it: it compiles as C, and its records have the sizes and offsets at
   which the module reads and writes them. Nothing here runs. */
#include <p11-kit/pkcs11.h>
#include <useal_pkcs11.h>

#include <stddef.h>

_Static_assert(sizeof(AUX_FUNCTION_LIST) == 162, "the table is 162 bytes");
_Static_assert(offsetof(AUX_FUNCTION_LIST, E_LowLevelPKIInitToken) == 2 &&
                   offsetof(AUX_FUNCTION_LIST, E_BeginTransaction) == 2 + 8 * 14 &&
                   offsetof(AUX_FUNCTION_LIST, E_UnblockPin) == 2 + 8 * 17,
               "an entry i lies at 2 + 8 i");
_Static_assert(sizeof(AUX_PIN_INFO) == 8 && offsetof(AUX_PIN_INFO, flags) == 4, "the PIN record");
_Static_assert(sizeof(AUX_DEV_INFO) == 76 && offsetof(AUX_DEV_INFO, atrLength) == 40 &&
                   offsetof(AUX_DEV_INFO, serialNumber) == 44 && offsetof(AUX_DEV_INFO, storeType) == 68,
               "the device record");
_Static_assert(sizeof(LOWLEVEL_INIT_PARAM) == 80 && offsetof(LOWLEVEL_INIT_PARAM, label) == 2 &&
                   offsetof(LOWLEVEL_INIT_PARAM, soPin) == 18 && offsetof(LOWLEVEL_INIT_PARAM, soPinRetries) == 34 &&
                   offsetof(LOWLEVEL_INIT_PARAM, publicSize) == 38 &&
                   offsetof(LOWLEVEL_INIT_PARAM, devIdCheckMode) == 50 &&
                   offsetof(LOWLEVEL_INIT_PARAM, timeoutMs) == 51 && offsetof(LOWLEVEL_INIT_PARAM, reserved4) == 63 &&
                   offsetof(LOWLEVEL_INIT_PARAM, appLabel) == 67,
               "the low-level initialisation record");

/* The exported functions' declarations agree with the table's types (not evaluated, so nothing is linked). */
_Static_assert(_Generic(&E_GetAuxFunctionList, CK_E_GetAuxFunctionList : 1, default : 0) &&
                   _Generic(&E_SetTokenLabel, CK_E_SetTokenLabel : 1, default : 0),
               "the exports' declarations");
