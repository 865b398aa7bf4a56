// Secure messaging: a command turned into bytes, in plain form or protected with a MAC (and its data enciphered)
// under a key of the module, chained from a fresh card challenge that is used once.
#include "crypto/des.h"
#include "foundation/trace.h"
#include "token/token6kmq.h"

#include <algorithm>

namespace useal {
namespace {

// The DES block functions hold at most this much: Lc of a MAC'd command, and the padded plaintext of an enciphered
// one under the 8-byte and the 16-byte key.
constexpr uint32_t kMacDataLimit = 250;
constexpr uint32_t kDesPlaintextLimit = 128;
constexpr uint32_t kTripleDesPlaintextLimit = 248;
constexpr size_t kMacSize = 4;

// Writes a command into the caller's buffer and remembers whether it ever ran past it.
class CommandWriter {
public:
    CommandWriter(uint8_t* out, uint32_t capacity) : m_out(out), m_capacity(capacity) {}

    void Byte(uint32_t value) {
        if (m_size < m_capacity)
            m_out[m_size] = static_cast<uint8_t>(value);
        ++m_size;
    }
    void Bytes(ByteView bytes) {
        for (const uint8_t byte : bytes)
            Byte(byte);
    }
    // One byte up to 255, else 00 and two bytes.
    void Length(uint32_t value) {
        if (value > 0xFF) {
            Byte(value >> 16);
            Byte(value >> 8);
        }
        Byte(value);
    }
    uint8_t* At(uint32_t position) const { return m_out + position; }
    uint32_t Size() const { return m_size; }
    bool Fits() const { return m_size <= m_capacity; }

private:
    uint8_t* m_out;
    uint32_t m_capacity;
    uint32_t m_size = 0;
};

bool IsSmKeyLength(uint8_t keyLength) {
    return keyLength == 8 || keyLength == 16;
}

// MAC algorithm 1 under the 8-byte key, the retail MAC under the 16-byte one, both from the challenge.
void WriteMac(CommandWriter& command, const uint8_t* key, uint8_t keyLength, const uint8_t* challenge) {
    uint8_t mac[kMacSize];
    const int32_t covered = static_cast<int32_t>(command.Size());
    if (keyLength == 8)
        DesCbcMac(key, challenge, command.At(0), mac, covered);
    else
        DesRetailMac(key, challenge, command.At(0), mac, covered);
    command.Bytes(mac);
}

} // namespace

CK_RV CToken6kMQ::_SerializeApdu(const CApdu* apdu, uint8_t* out, uint32_t* length, const uint8_t* key,
                                 uint8_t keyLength, const uint8_t* challenge, uint8_t mode) {
    if (!apdu || !out || !length || apdu->data.size() < apdu->lc || apdu->lc > 0xFFFFFF || apdu->le > 0xFFFFFF)
        return CKR_ARGUMENTS_BAD;
    const uint32_t capacity = *length;
    std::fill_n(out, capacity, 0);
    CommandWriter command(out, capacity);
    for (const uint32_t field : {apdu->cla, apdu->ins, apdu->p1, apdu->p2})
        command.Byte(field);
    const ByteView data(apdu->data.data(), apdu->lc);

    switch (mode) {
    case SM_MODE_PLAIN:
    case SM_MODE_LC2:
        if (apdu->lc != 0) {
            if (mode == SM_MODE_PLAIN) {
                command.Length(apdu->lc);
            } else {
                if (apdu->lc > 0xFFFF)
                    return CKR_ARGUMENTS_BAD;
                command.Bytes(BigEndian(static_cast<uint16_t>(apdu->lc)));
            }
            command.Bytes(data);
        }
        if (apdu->le != 0)
            command.Length(apdu->le);
        // The header alone goes with a zero byte after it.
        if (command.Size() == 4)
            command.Byte(0);
        break;

    case SM_MODE_MAC:
        if (!key || !challenge || !IsSmKeyLength(keyLength) || apdu->lc > kMacDataLimit)
            return CKR_ARGUMENTS_BAD;
        command.Byte(apdu->lc + kMacSize);
        command.Bytes(data);
        if (!command.Fits())
            return CKR_ARGUMENTS_BAD;
        WriteMac(command, key, keyLength, challenge);
        break;

    case SM_MODE_ENC_MAC: {
        if (!key || !challenge || !IsSmKeyLength(keyLength))
            return CKR_ARGUMENTS_BAD;
        // Lc and the data, padded by ISO/IEC 9797-1 method 2: always 1 to 8 bytes more.
        const uint32_t padded = (apdu->lc + 1) / 8 * 8 + 8;
        if (padded > (keyLength == 8 ? kDesPlaintextLimit : kTripleDesPlaintextLimit))
            return CKR_ARGUMENTS_BAD;
        SecureBytes plaintext(padded);
        plaintext[0] = static_cast<uint8_t>(apdu->lc);
        std::ranges::copy(data, plaintext.begin() + 1);
        plaintext[apdu->lc + 1] = 0x80;

        command.Byte(padded + kMacSize);
        const uint32_t cryptogram = command.Size();
        for (uint32_t i = 0; i < padded; ++i)
            command.Byte(0);
        if (!command.Fits() || command.Size() + kMacSize > capacity)
            return CKR_ARGUMENTS_BAD;
        const int32_t size = static_cast<int32_t>(padded);
        if (keyLength == 8)
            DesEcbEncrypt(command.At(cryptogram), plaintext.data(), size, key);
        else
            TripleDesEcbEncrypt(command.At(cryptogram), plaintext.data(), size, key);
        WriteMac(command, key, keyLength, challenge);
        break;
    }

    default:
        return CKR_ARGUMENTS_BAD;
    }
    if (!command.Fits())
        return CKR_ARGUMENTS_BAD;
    *length = command.Size();
    return CKR_OK;
}

uint16_t CToken6kMQ::im_TransmitAPDU(const CApdu* apdu, uint8_t* answer, uint32_t* answerLength, const uint8_t* key,
                                     uint8_t keyLength, uint8_t mode, uint32_t) {
    TRACE_SCOPE("im_TransmitAPDU");
    SecureBytes command(_TransportBufferSize());
    SecureArray<kChallengeSize> challenge;
    if (key && keyLength != 0 && mode != SM_MODE_PLAIN) {
        uint32_t got = kChallengeSize;
        if (_Transmit(kGetChallengeCommand.data(), kGetChallengeCommand.size(), challenge.data(), &got) != kSwSuccess ||
            got != kChallengeSize)
            return kSwNoAnswer;
    }
    uint32_t size = static_cast<uint32_t>(command.size());
    if (_SerializeApdu(apdu, command.data(), &size, key, keyLength, challenge.data(), mode) != CKR_OK)
        return kSwCannotSerialise;
    // Neither the command nor the answer is traced: they carry PIN blocks and keys.
    const uint16_t status = _Transmit(command.data(), size, answer, answerLength);
    if (status != kSwSuccess)
        TRACE_WARN("im_Transmit failed with rv = 0x%04X", status);
    return status;
}

uint16_t CToken6kMQ::_Command(const CApdu& apdu, uint8_t* answer, uint32_t capacity, uint32_t* got) {
    uint32_t received = capacity;
    const uint16_t status = im_TransmitAPDU(&apdu, answer, &received, nullptr, 0, SM_MODE_PLAIN, kCommandTimeout);
    if (got)
        *got = received;
    return status;
}

} // namespace useal
