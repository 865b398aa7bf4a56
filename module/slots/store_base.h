// The object store as its callers see it: the token's PKCS#11 token objects kept in three card files and mirrored in
// shared memory for every process of the terminal session. The slot, the interfaces and the driver's key-index
// queries reach it through the slot's store pointer; CBuddyStore is its one implementation.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"
#include "slots/store_format.h"
#include "token/token_records.h"

#include <cstdint>
#include <string>

namespace useal {

class CP11ObjBase;
class CP11Obj_Container;
class CSlot;
class CTokenBase;

// The login PIN as the store caches it: the PIN text, zero-padded to 16 bytes.
using CachedPin = SecureArray<kPinCacheSize>;

class CStoreBase {
public:
    // The store takes the slot's driver as it is at construction; it owns neither.
    explicit CStoreBase(CSlot* slot);
    CStoreBase(const CStoreBase&) = delete;
    CStoreBase& operator=(const CStoreBase&) = delete;

    // In the order of the interface's slots.
    virtual ~CStoreBase();
    virtual uint32_t GetStoreType() = 0;
    // Gives a new token object its object id; an object that has one keeps it.
    virtual CK_RV AllocObjectId(CP11ObjBase* object) = 0;
    // Builds the token-info and public mirror at bring-up.
    virtual CK_RV Initialize(bool skip) = 0;
    virtual CK_RV LowLevelInitToken(const LowLevelInitParams* params) = 0;
    // Stores a new token object, links it into its container, writes back and announces it.
    virtual CK_RV CreateObject(CP11ObjBase* object) = 0;
    // Frees the object's block, with `alsoContainer` also its place in its container, and writes back. The object
    // stays in the slot's map: the slot removes it.
    virtual CK_RV DestroyObject(CP11ObjBase* object, bool alsoContainer) = 0;
    virtual CK_RV CreateContainer(CP11Obj_Container* container) = 0;
    // Lets RSA key and certificate objects build their container link.
    virtual CK_RV BindObjectContainer(CP11ObjBase* object) = 0;
    // Removes the container of that name and the objects that it holds, and writes back.
    virtual CK_RV DestroyContainer(const std::wstring& name) = 0;
    // Re-places the changed record of a token object; does not write back.
    virtual CK_RV UpdateObject(CP11ObjBase* object) = 0;
    // The public (true) or private (false) mirror.
    virtual CK_RV BuildInfo(bool isPublic) = 0;
    virtual CK_RV PostInitialize() = 0;
    // Brings the slot's objects up to date with the shared images.
    virtual CK_RV CheckUpdate() = 0;
    // Marks the private objects for rebuilding at the next load after a user login.
    virtual void OnLogoff() = 0;
    virtual CK_RV InitToken(const LowLevelInitParams* params) = 0;
    // Re-creates the mirror around a record that was written to a fresh application.
    virtual CK_RV ReInitToken(const TokenInfoRecord& record) = 0;
    // The store's part of C_InitToken: `label32` is the caller's 32 blank-padded bytes, without terminator.
    virtual CK_RV PKIInitToken(const uint8_t* soPin, uint32_t soPinLength, const uint8_t* label32) = 0;
    // Writes every changed range and directory part to the card.
    virtual CK_RV FlushDirtyMemToToken() = 0;
    // Drops the mirror state while another process initialises the token.
    virtual void Clear() = 0;
    virtual void CloseShareMemory() = 0;
    // The token information last built is valid (its flags are not 0). Does not rebuild.
    virtual bool IsTokenInfoValid() = 0;
    // Rebuilds the token information with the token's PIN flags and copies it; CKR_TOKEN_NOT_RECOGNIZED when invalid.
    virtual CK_RV GetTokenInfo(CK_TOKEN_INFO* info) = 0;
    // A zero-terminated label; its first 32 bytes, blank-padded, are written back.
    virtual CK_RV SetTokenLabel(const char* label) = 0;
    // Writes the record's flags back when they differ.
    virtual CK_RV SetTokenInfoFlag(uint32_t flags) = 0;
    // Writes the record's flags back always.
    virtual CK_RV WriteTokenInfoFlag(uint32_t flags) = 0;
    virtual CK_RV SetTokenTimeout(uint32_t milliseconds) = 0;
    virtual CK_RV GetTokenTimeout(uint32_t* milliseconds) = 0;
    // The record's maxRsaKeyIndex and maxEccKeyIndex.
    virtual uint8_t GetInitParam1() = 0;
    virtual uint8_t GetInitParam2() = 0;
    // Opens or creates the token-info and public blocks and fills them from the card.
    virtual CK_RV BuildPubInfo(bool force, bool skip) = 0;
    virtual CK_RV BuildPrvInfo() = 0;
    // Keeps the login PIN enciphered beside the token-info image: at most 16 bytes of `pin`, which has `length`.
    virtual CK_RV SetGlobalCache(const uint8_t* pin, uint32_t length) = 0;
    // The cached PIN; 1 when none is cached.
    virtual CK_RV GetGlobalCache(CachedPin& pin) = 0;

    // The token's label and serial number as the token-selection dialog shows them, read once per store: the label
    // is UTF-8 without its blank padding, the serial number ANSI text as it stands. Empty, and read again next time,
    // while the token information cannot be read.
    std::wstring GetTokenLabel();
    std::wstring GetTokenSerial();

protected:
    CTokenBase* m_pToken;
    CSlot* m_pSlot;

private:
    std::wstring m_cachedLabel;
    std::wstring m_cachedSerial;
};

} // namespace useal
