// The PKCS#11 names of return values, attribute types and mechanisms, for trace lines. Every text lives as long as
// the module.
#pragma once

#include "foundation/cryptoki.h"

namespace useal {

// Null for CKR_OK, which the callers do not trace; "N/A (Unknown PKCS#11 error code)" for a value without a name.
const char* P11_CKRTypeToStr(CK_RV value);

// "CKA_VENDOR_DEFINED" for a type without a name, standard or not.
const char* P11_CKATypeToStr(CK_ATTRIBUTE_TYPE type);

// "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED" for a mechanism without a name, which also writes an error line to the
// trace: a caller asked about a mechanism that the module does not know.
const char* P11_CKMTypeToStr(CK_MECHANISM_TYPE type);

} // namespace useal
