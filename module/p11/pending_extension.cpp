// PENDING: replaced by extension_functions.cpp.
#include "foundation/cryptoki.h"
extern "C" CK_RV E_GetAuxFunctionList(void**) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
extern "C" CK_RV E_SetTokenLabel(CK_SLOT_ID, void*, void*, void*, const char*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
