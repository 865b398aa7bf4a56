// Passing a failure up. CK_RV, the SKF codes and Windows errors all have 0 for success.
#pragma once

#define RETURN_IF_FAILED(call)                                                                                         \
    do {                                                                                                               \
        if (const auto failure_ = (call); failure_ != 0)                                                               \
            return failure_;                                                                                           \
    } while (false)
