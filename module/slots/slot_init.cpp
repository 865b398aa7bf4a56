// Token initialisation through the slot: C_InitToken's re-initialisation of a personalised token, and the low-level
// initialisation that personalises a card from scratch and lays down a fresh object store.
#include "foundation/branding.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "slots/buddy_store.h"
#include "slots/slot.h"
#include "slots/slot_environment.h"

#include <cstring>

namespace useal {
namespace {

// The parts of a caller's record that each version has, by byte offset: the version 1.0 fields, then those of 1.1
// and of 1.2. Nothing beyond the last part is read, whatever the record's real length.
constexpr size_t kV10End = offsetof(LowLevelInitParams, devIdCheckMode);
constexpr size_t kV11End = offsetof(LowLevelInitParams, reserved3);
constexpr size_t kV12End = offsetof(LowLevelInitParams, unused);
static_assert(kV10End == 50 && kV11End == 59 && kV12End == 67);

constexpr uint16_t kVersion10 = 0x0100;
constexpr uint16_t kVersion11 = 0x0101;

// The object files' sizes are 16-bit offsets in the store's directories.
constexpr uint32_t kMaxObjectFileSize = 0xFFFF;
// The token label field of the card and of the token-information record.
constexpr size_t kMaxLabelLength = 32;
// The card keeps a PIN's maximum and remaining tries in a nibble each; a PIN without tries is locked from the start.
constexpr uint8_t kMinPinRetries = 1;
constexpr uint8_t kMaxPinRetries = 15;
// Token types that keep no object store of this kind.
constexpr uint32_t kTokenTypesWithoutStore[] = {5, 9};

uint16_t VersionOf(const LowLevelInitParams& params) {
    return static_cast<uint16_t>(params.versionMajor << 8 | params.versionMinor);
}

// The record in the full form of version 1.2: what the caller's version does not have stays 0.
LowLevelInitParams CopyParams(const LowLevelInitParams* params) {
    LowLevelInitParams copy{};
    const auto* from = reinterpret_cast<const uint8_t*>(params);
    auto* to = reinterpret_cast<uint8_t*>(&copy);
    const uint16_t version = VersionOf(*params);
    const size_t end = version > kVersion11 ? kV12End : version == kVersion11 ? kV11End : kV10End;
    std::memcpy(to, from, end);
    copy.versionMajor = 1;
    copy.versionMinor = 2;
    return copy;
}

// The length of a zero-terminated PIN, counting at most one character beyond the limit; 0 for a missing PIN.
size_t PinLength(const char* pin, uint32_t maxLength) {
    return pin ? strnlen(pin, static_cast<size_t>(maxLength) + 1) : 0;
}

bool PinLengthFits(const char* pin, uint32_t minLength, uint32_t maxLength) {
    const size_t length = PinLength(pin, maxLength);
    return length >= minLength && length <= maxLength;
}

bool RetriesFit(uint8_t retries) {
    return retries >= kMinPinRetries && retries <= kMaxPinRetries;
}

} // namespace

CK_RV CSlot::PKIInitToken(const uint8_t* soPin, uint32_t soPinLength, const uint8_t* label32) {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    // A token that failed its device identification has a driver but no store to initialise.
    if (!m_pStore)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (!label32 || (!soPin && soPinLength != 0))
        return CKR_ARGUMENTS_BAD;
    if (GetSlotEnvironment().CountSessions(m_slotId) != 0)
        return CKR_SESSION_EXISTS;
    RETURN_IF_FAILED(m_pStore->PKIInitToken(soPin, soPinLength, label32));

    // The objects come back with the next CheckUpdate, from the fresh directories.
    _DeleteAllObjects();
    m_LoginState = LOGIN_GUEST;
    TRACE("PKIInitToken::slot_id=%d,m_LoginState = LOGIN_GUEST", m_slotId);
    m_lowLevelInitPending = false;
    return CKR_OK;
}

CK_RV CSlot::LowLevelPKIInitToken(const LowLevelInitParams* params) {
    if (!m_tokenPresent)
        return CKR_TOKEN_NOT_PRESENT;
    // A token whose bring-up failed and was cleared has no connection to personalise through.
    if (!m_pToken)
        return CKR_TOKEN_NOT_RECOGNIZED;

    // Sessions of every slot of the process go, logging no slot out.
    GetSlotEnvironment().CloseEverySession();

    // Everything is tested before the card or the store is touched: a refused initialisation leaves both as they were.
    if (!params || VersionOf(*params) < kVersion10)
        return CKR_ARGUMENTS_BAD;
    const uint16_t version = VersionOf(*params);
    LowLevelInitParams copy = CopyParams(params);
    if (copy.publicSize > kMaxObjectFileSize || copy.privateSize > kMaxObjectFileSize)
        return CKR_ARGUMENTS_BAD;
    if (!PinLengthFits(copy.soPin, branding::MinSoPinLength(), branding::MaxSoPinLength()) ||
        !PinLengthFits(copy.userPin, branding::MinUserPinLength(), branding::MaxUserPinLength()))
        return CKR_PIN_LEN_RANGE;
    if (!copy.label || strnlen(copy.label, kMaxLabelLength + 1) > kMaxLabelLength || !RetriesFit(copy.soPinRetries) ||
        !RetriesFit(copy.userPinRetries))
        return CKR_ARGUMENTS_BAD;

    // A store of another kind than the one asked for is dropped and, while the token waits for its initialisation,
    // made anew; a ready slot keeps its store when none could be made in its place.
    const bool hadStore = m_pStore != nullptr;
    const uint32_t storeKind = hadStore ? m_pStore->GetStoreType() : kBuddyStoreType;
    const bool dropStore =
        hadStore && copy.storeType != 0 && storeKind != (copy.storeType & 0xFFFF0000) && storeKind != copy.storeType;
    const bool makeStore = !hadStore || dropStore;
    if (makeStore) {
        if (!m_lowLevelInitPending)
            return CKR_HOST_MEMORY;
        if (copy.storeType > 0xFFFF && (copy.storeType >> 16) != (kSlotStoreKind >> 16))
            return CKR_ARGUMENTS_BAD;
    }
    if (version != kVersion11) {
        for (const uint32_t tokenType : kTokenTypesWithoutStore)
            if (m_pToken->GetTokenType() == tokenType)
                return CKR_ARGUMENTS_BAD;
        if (copy.storeType == 0)
            copy.storeType = kBuddyStoreType;
        if (copy.storeType != kBuddyStoreType)
            return CKR_ARGUMENTS_BAD;
    }
    if (GetSlotEnvironment().CountSessions(m_slotId) != 0)
        return CKR_SESSION_EXISTS;

    // A card without a store is personalised first, so that the store about to be made finds its application. A card
    // that carries another device identification is not: personalising it would wipe it and give it this module's
    // identification before the store's initialisation checks the card as the parameters ask.
    if (!hadStore && m_tokenRecognized)
        static_cast<void>(m_pToken->LowLevelPKIInit(&copy, nullptr));
    // The caller holds the slot lock; the store changes under the in-process lock as well, as everywhere.
    if (dropStore)
        _DeleteStore(true);
    if (makeStore) {
        auto store = std::make_unique<CBuddyStore>(this, true);
        const ThreadMutexHolder holder(m_inProcessLock);
        m_pStore = std::move(store);
    }

    RETURN_IF_FAILED(m_pStore->LowLevelInitToken(&copy));

    static_cast<void>(ReloadApplicationList());
    if (const KSApplication* first = m_applications.First())
        static_cast<void>(SelectApplication(first));

    _DeleteAllObjects();
    m_LoginState = LOGIN_GUEST;
    TRACE("LowLevelPKIInitToken::slot_id=%d,m_LoginState = LOGIN_GUEST", m_slotId);
    _ResetTimeout();
    // The token now holds a fresh store: this process's slot is ready, and its next CheckUpdate loads the store.
    m_lowLevelInitPending = false;
    m_tokenRecognized = true;
    return CKR_OK;
}

} // namespace useal
