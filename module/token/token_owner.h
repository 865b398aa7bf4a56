// What the driver asks of the slot that owns it: the few facts of the slot and of its object store that the token
// interface hands on. The slot implements it; the driver never sees the slot's or the store's own classes.
#pragma once

#include <cstdint>

namespace useal {

class ITokenOwner {
public:
    // The kind of store that the slot creates (0x20000), or 0 when it creates none.
    virtual uint32_t GetSlotStoreType() = 0;
    // The kind of the slot's store (0x20001), or 0 when the slot has no store.
    virtual uint32_t GetStoreType() = 0;
    // The number of RSA and of EC key indexes of the token's containers, as the store's token-information record
    // holds them; 0 when the slot has no store.
    virtual uint8_t GetMaxRSAKeyIndex() = 0;
    virtual uint8_t GetMaxECCKeyIndex() = 0;

protected:
    ~ITokenOwner() = default;
};

} // namespace useal
