// What a slot tells its driver, for the tests: a store of the module's kind, and the key indexes of a new token.
#pragma once

#include "token/token_owner.h"

namespace useal::test {

class TestOwner final : public ITokenOwner {
public:
    uint32_t GetSlotStoreType() override { return 0x20000; }
    uint32_t GetStoreType() override { return 0x20001; }
    uint8_t GetMaxRSAKeyIndex() override { return 8; }
    uint8_t GetMaxECCKeyIndex() override { return 11; }
};

} // namespace useal::test
