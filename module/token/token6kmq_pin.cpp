// The PIN commands: verify, change and unblock, the device-authentication key, and the retry state. A PIN never
// crosses the wire in clear: its block is masked with a fresh card challenge and wrapped under the card's own SM2 key,
// so only the card reads it and a recorded command is worth nothing later.
#include "crypto/pin_block.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "token/token6kmq.h"

#include <algorithm>

namespace useal {
namespace {

// The mask is the 8-byte challenge four times: no block is longer.
constexpr size_t kMaskSize = 4 * kChallengeSize;
constexpr size_t kWrapKeySize = 64;
constexpr size_t kSm2Overhead = 97;

constexpr uint32_t kUserBits = 0;
constexpr uint32_t kSoBits = kSoPinFlagShift;

} // namespace

struct CToken6kMQ::PinCommand {
    uint8_t cla, ins, p1, p2;
    uint32_t bits;          // whose PIN bits the answer sets: kUserBits or kSoBits
    bool clearsToBeChanged; // a new PIN no longer waits to be changed
};

namespace {

constexpr CToken6kMQ::PinCommand kVerifyUser{CLA_ISO, INS_VERIFY, 0x00, 0x00, kUserBits, false};
constexpr CToken6kMQ::PinCommand kVerifySo{CLA_ISO, INS_SO_PIN, 0x01, 0x00, kSoBits, false};
constexpr CToken6kMQ::PinCommand kChangeUser{CLA_ISO, INS_CHANGE_REFERENCE_DATA, 0x00, PIN_ID_USER, kUserBits, true};
constexpr CToken6kMQ::PinCommand kChangeSo{CLA_ISO, INS_CHANGE_REFERENCE_DATA, 0x00, PIN_ID_SO, kSoBits, true};
constexpr CToken6kMQ::PinCommand kReloadUser{CLA_ISO, INS_SO_PIN, 0x00, 0x00, kSoBits, false};
constexpr CToken6kMQ::PinCommand kChangeDevAuth{CLA_ISO, INS_CHANGE_REFERENCE_DATA, 0x00, KEY_ID_DEVAUTH, kUserBits,
                                                false};

constexpr uint32_t CountLow(uint32_t bits) {
    return CKF_USER_PIN_COUNT_LOW << bits;
}
constexpr uint32_t FinalTry(uint32_t bits) {
    return CKF_USER_PIN_FINAL_TRY << bits;
}
constexpr uint32_t Locked(uint32_t bits) {
    return CKF_USER_PIN_LOCKED << bits;
}
constexpr uint32_t ToBeChanged(uint32_t bits) {
    return CKF_USER_PIN_TO_BE_CHANGED << bits;
}

} // namespace

// The wrap key of the current application, which personalisation generated on the card.
CK_RV CToken6kMQ::SM2ReadPubKey(uint8_t keyId, uint8_t keyType, uint8_t* out, uint32_t* length) {
    TRACE_SCOPE("SM2ReadPubKey");
    if (!length)
        return CKR_ARGUMENTS_BAD;
    const uint8_t command[] = {CLA_PROPRIETARY, INS_READ_PUBLIC_KEY, keyType, keyId, kWrapKeySize};
    const uint16_t status = _Transmit(command, sizeof command, out, length);
    if (status == kSwAnswerTooLong)
        return CKR_BUFFER_TOO_SMALL;
    return status == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CToken6kMQ::_SendWrappedPinBlock(const PinCommand& command, ByteView block, uint16_t* status) {
    if (block.empty() || block.size() > kMaskSize)
        return CKR_ARGUMENTS_BAD;
    SecureArray<kChallengeSize> challenge;
    RETURN_IF_FAILED(GenerateRandom(challenge.data(), kChallengeSize));
    SecureArray<kMaskSize> mask;
    for (size_t i = 0; i < kMaskSize; ++i)
        mask[i] = challenge[i % kChallengeSize];

    uint8_t wrapKey[kWrapKeySize];
    uint32_t wrapKeyLength = sizeof wrapKey;
    RETURN_IF_FAILED(SM2ReadPubKey(KEY_ID_PIN_WRAP, KEY_TYPE_SM2_PAIR, wrapKey, &wrapKeyLength));
    if (wrapKeyLength != kWrapKeySize)
        return CKR_DEVICE_ERROR;

    SecureBytes masked = ToSecureBytes(block);
    SecureBytes wrapped(block.size() + kSm2Overhead);
    const uint32_t size =
        SM2_EncryptPinBlock(wrapKey, masked.data(), mask.data(), static_cast<uint32_t>(masked.size()), wrapped.data());
    if (size != wrapped.size())
        return CKR_FUNCTION_FAILED;

    // C1 without its point-format byte, C2, C3.
    const CApdu apdu(command.cla, command.ins, command.p1, command.p2, size - 1, wrapped.data() + 1);
    const uint16_t answer = im_TransmitAPDU(&apdu, nullptr, nullptr, nullptr, 0, SM_MODE_PLAIN, kCommandTimeout);
    if (status)
        *status = answer;

    CK_FLAGS& flags = m_tokenInfo.flags;
    const uint32_t bits = command.bits;
    if (answer == kSwPinBlocked || answer == kSwWrongPinBase) {
        flags = (flags | Locked(bits)) & ~(CountLow(bits) | FinalTry(bits));
        return answer == kSwPinBlocked ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
    }
    if (IsWrongPin(answer)) {
        flags = (flags | CountLow(bits)) & ~Locked(bits);
        if (TriesLeft(answer) == 1)
            flags |= FinalTry(bits);
        return CKR_PIN_INCORRECT;
    }
    // The PIN dialog takes every other answer, a failed transmission too, for a wrong PIN.
    if (answer != kSwSuccess)
        return CKR_PIN_INCORRECT;
    flags &= ~(CountLow(bits) | FinalTry(bits) | Locked(bits) | (command.clearsToBeChanged ? ToBeChanged(bits) : 0));
    return CKR_OK;
}

namespace {

// The 16 bytes that the card compares: the PKI PIN of the text, or with the hash flag clear the value itself.
bool ToPinValue(CTokenBase& token, uint8_t hashFlag, const uint8_t* pin, uint32_t length, PinValue& value) {
    if (hashFlag) {
        const SecureBytes pkiPin = token.GetPKIPin(pin, length);
        if (pkiPin.size() != kPinValueSize)
            return false;
        std::ranges::copy(pkiPin, value.begin());
        return true;
    }
    if (!pin || length != kPinValueSize)
        return false;
    std::copy_n(pin, kPinValueSize, value.begin());
    return true;
}

} // namespace

CK_RV CToken6kMQ::_VerifyUserPinValue(const PinValue& value, uint16_t* status) {
    RETURN_IF_FAILED(_SendWrappedPinBlock(kVerifyUser, value, status));
    m_verifiedPin = value;
    return CKR_OK;
}

// After a reset or a new connection the card has forgotten the login. A kept PIN that the card refuses (changed
// elsewhere since) is forgotten, so that it cannot burn one try after each reset until the PIN locks.
void CToken6kMQ::_ReverifyKeptPin() {
    m_reverifyDue = false;
    if (IsAllZero(m_verifiedPin))
        return;
    // The kept PIN is the PKI application's, and a card connected anew may stand anywhere.
    if (SelectPKIApp(kPkiAppName.data(), kPkiAppNameSize) != CKR_OK) {
        m_reverifyDue = true;
        return;
    }
    // Traced as the verification through VerifyPIN that it is.
    TRACE_SCOPE("VerifyPIN");
    TRACE_SCOPE("cmdVerifyUserPIN");
    const PinValue kept = m_verifiedPin;
    uint16_t status = kSwNoAnswer;
    _VerifyUserPinValue(kept, &status);
    if (status == kSwPinBlocked || IsWrongPin(status))
        m_verifiedPin = PinValue();
}

CK_RV CToken6kMQ::VerifyPIN(uint8_t hashFlag, uint32_t userType, const uint8_t* pin, uint32_t length) {
    TRACE_SCOPE("VerifyPIN");
    return userType == CKU_USER ? cmdVerifyUserPIN(hashFlag, pin, length) : cmdVerifySOPin(hashFlag, pin, length);
}

CK_RV CToken6kMQ::cmdVerifyUserPIN(uint8_t hashFlag, const uint8_t* pin, uint32_t length) {
    TRACE_SCOPE("cmdVerifyUserPIN");
    PinValue value;
    if (!ToPinValue(*this, hashFlag, pin, length, value))
        return CKR_ARGUMENTS_BAD;
    return _VerifyUserPinValue(value, nullptr);
}

CK_RV CToken6kMQ::cmdVerifySOPin(uint8_t hashFlag, const uint8_t* pin, uint32_t length) {
    TRACE_SCOPE("cmdVerifySOPin");
    PinValue value;
    if (!ToPinValue(*this, hashFlag, pin, length, value))
        return CKR_ARGUMENTS_BAD;
    return _SendWrappedPinBlock(kVerifySo, value);
}

CK_RV CToken6kMQ::ChangePIN(uint32_t userType, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                            uint32_t newLength) {
    TRACE_SCOPE("ChangePIN");
    return userType == CKU_USER ? cmdChangeUserPIN(oldPin, oldLength, newPin, newLength)
                                : cmdChangeSOPIN(oldPin, oldLength, newPin, newLength);
}

CK_RV CToken6kMQ::cmdChangeUserPIN(const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                                   uint32_t newLength) {
    TRACE_SCOPE("cmdChangeUserPIN");
    PinValue oldValue, newValue;
    if (!ToPinValue(*this, true, oldPin, oldLength, oldValue) || !ToPinValue(*this, true, newPin, newLength, newValue))
        return CKR_ARGUMENTS_BAD;
    RETURN_IF_FAILED(_SendWrappedPinBlock(kChangeUser, Join<SecureBytes>(oldValue, newValue)));
    // A later reset verifies the new PIN.
    m_verifiedPin = newValue;
    return CKR_OK;
}

CK_RV CToken6kMQ::cmdChangeSOPIN(const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin, uint32_t newLength) {
    TRACE_SCOPE("cmdChangeSOPIN");
    PinValue oldValue, newValue;
    if (!ToPinValue(*this, true, oldPin, oldLength, oldValue) || !ToPinValue(*this, true, newPin, newLength, newValue))
        return CKR_ARGUMENTS_BAD;
    return _SendWrappedPinBlock(kChangeSo, Join<SecureBytes>(oldValue, newValue));
}

CK_RV CToken6kMQ::ReloadUserPin(ByteView soPinValue, const uint8_t* newPin, uint32_t length) {
    TRACE_SCOPE("ReloadUserPin");
    PinValue newValue;
    if (soPinValue.size() < kPinValueSize || !ToPinValue(*this, true, newPin, length, newValue))
        return CKR_ARGUMENTS_BAD;
    RETURN_IF_FAILED(_SendWrappedPinBlock(kReloadUser, Join<SecureBytes>(soPinValue.first(kPinValueSize), newValue)));
    // The card has set the user's tries back to the maximum: the user PIN is no longer low, final or locked.
    m_tokenInfo.flags &= ~kUserPinStateFlags;
    // The user PIN is the new one now, and the user has not logged in with it: a kept PIN of before would only cost
    // a try at the next reset.
    if (m_verifiedPin != newValue)
        m_verifiedPin = PinValue();
    return CKR_OK;
}

// The card reads the block as the current key followed by the new one; together they fit the 32-byte mask.
CK_RV CToken6kMQ::ChangeDevAuth(const uint8_t* oldKey, uint32_t oldLength, const uint8_t* newKey, uint32_t newLength) {
    TRACE_SCOPE("ChangeDevAuth");
    if (!oldKey || !newKey || oldLength == 0 || newLength == 0 || oldLength > kMaskSize ||
        newLength > kMaskSize - oldLength)
        return CKR_ARGUMENTS_BAD;
    return _SendWrappedPinBlock(kChangeDevAuth,
                                Join<SecureBytes>(ByteView(oldKey, oldLength), ByteView(newKey, newLength)));
}

// High nibble the maximum number of tries, low nibble the tries left.
CK_RV CToken6kMQ::cmdGetPinErrCount(uint8_t pinReference, uint8_t* out1) {
    TRACE_SCOPE("cmdGetPinErrCount");
    if (!out1)
        return CKR_ARGUMENTS_BAD;
    const CApdu apdu(CLA_PROPRIETARY, INS_DEVICE_INFO, P1_PIN_TRIES, pinReference, 0, nullptr, 1);
    uint32_t got = 0;
    return _Command(apdu, out1, 1, &got) == kSwSuccess && got == 1 ? CKR_OK : CKR_DEVICE_ERROR;
}

void CToken6kMQ::_UpdatePinFlags(uint32_t bits, uint8_t maxTries, uint8_t triesLeft) {
    CK_FLAGS& flags = m_tokenInfo.flags;
    if (triesLeft == 0)
        flags = (flags | Locked(bits)) & ~(CountLow(bits) | FinalTry(bits));
    else if (triesLeft == maxTries)
        flags &= ~(CountLow(bits) | FinalTry(bits) | Locked(bits));
    else if (triesLeft == 1)
        flags |= FinalTry(bits);
    else
        flags |= CountLow(bits);
}

CK_RV CToken6kMQ::GetPinInfo(PinInfo* info) {
    if (!info)
        return CKR_ARGUMENTS_BAD;
    uint8_t user = 0, so = 0;
    RETURN_IF_FAILED(cmdGetPinErrCount(PIN_ID_USER, &user));
    RETURN_IF_FAILED(cmdGetPinErrCount(PIN_ID_SO, &so));
    _UpdatePinFlags(kUserBits, user >> 4, user & 0x0F);
    _UpdatePinFlags(kSoBits, so >> 4, so & 0x0F);
    info->soMaxTries = so >> 4;
    info->soTriesLeft = so & 0x0F;
    info->userMaxTries = user >> 4;
    info->userTriesLeft = user & 0x0F;
    info->flags = m_tokenInfo.flags;
    return CKR_OK;
}

} // namespace useal
