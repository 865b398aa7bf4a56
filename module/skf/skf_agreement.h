// The agreement handles of the SM2 key exchange: opaque values that name a record kept by the module, so that
// SKF_CloseHandle can tell one from the other kinds of handle and free it.
#pragma once

#include <useal_skf.h>

namespace useal {

// True when the handle named a live agreement record, which is now freed; false for any other value.
bool CloseAgreement(HANDLE handle);

} // namespace useal
