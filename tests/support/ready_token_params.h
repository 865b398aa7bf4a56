// The low-level initialisation that makes a factory-blank token ready for the tests: the build's default PINs, ten
// tries each, six RSA key indices and the module's default store sizes.
#pragma once

#include "token/token_records.h"

#include <build_settings.h>

namespace useal::test {

inline LowLevelInitParams ReadyTokenParams(const char* label) {
    LowLevelInitParams params{};
    params.versionMajor = 1;
    params.versionMinor = 2;
    params.label = label;
    params.soPin = settings::kDefaultSoPin;
    params.userPin = settings::kDefaultUserPin;
    params.soPinRetries = 10;
    params.userPinRetries = 10;
    params.rsaKeyIndexCount = 6;
    params.publicSize = 16300;
    params.privateSize = 10200;
    params.devIdCheckMode = 3;
    return params;
}

} // namespace useal::test
