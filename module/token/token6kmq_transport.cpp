// The PC/SC side of the driver: the connection, the exchange of command and answer bytes with response chaining, the
// recovery of a card that was reset, removed or lost with a restarted service, and the card transaction.
#include "foundation/owned.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "token/token6kmq.h"

#include <algorithm>

namespace useal {
namespace {

// The platform's send PCIs are data of winscard.dll; these are the same two records.
constexpr SCARD_IO_REQUEST kT0Pci{SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
constexpr SCARD_IO_REQUEST kT1Pci{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};

constexpr DWORD kBothProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// A card that keeps announcing more answer bytes, or keeps reporting a reset, must not hold the caller for ever.
constexpr uint32_t kMaxResponseRounds = 64;
constexpr uint32_t kMaxResetRounds = 4;

// SW2 of 61 xx, with 0 read as 0x80: what the next GET RESPONSE asks for.
constexpr uint8_t ResponseLength(uint8_t sw2) {
    return sw2 == 0 ? 0x80 : sw2;
}

bool IsLostCard(LONG result) {
    return result == SCARD_W_REMOVED_CARD || result == SCARD_E_NO_SERVICE || result == SCARD_E_SERVICE_STOPPED;
}

bool IsServiceFailure(LONG result) {
    return result == SCARD_E_NO_SERVICE || result == SCARD_E_SERVICE_STOPPED;
}

bool IsResetCard(LONG result) {
    return result == SCARD_W_RESET_CARD || result == SCARD_E_INVALID_VALUE;
}

// The answer of a transmission that failed: the status word 0xFFFF.
void AnswerNoStatus(uint8_t* answer, uint32_t capacity, uint32_t* received) {
    if (capacity < 2) {
        *received = 0;
        return;
    }
    answer[0] = answer[1] = 0xFF;
    *received = 2;
}

} // namespace

const SCARD_IO_REQUEST* CToken6kMQ::_GetSendPci() const {
    switch (m_activeProtocol) {
    case SCARD_PROTOCOL_T0:
        return &kT0Pci;
    case SCARD_PROTOCOL_T1:
        return &kT1Pci;
    default:
        return nullptr;
    }
}

LONG CToken6kMQ::_TransmitChained(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t capacity,
                                  uint32_t* received) {
    std::fill_n(answer, capacity, 0);
    DWORD got = capacity;
    LONG result = SCardTransmit(m_card, _GetSendPci(), command, length, nullptr, answer, &got);
    // The data collected before the latest answer, whose status bytes the next piece overwrites. The first
    // GET RESPONSE replaces the command's own answer.
    uint32_t collected = 0;
    uint32_t latest = got;
    for (uint32_t round = 0; result == SCARD_S_SUCCESS && latest >= 2; ++round) {
        const uint8_t* status = answer + collected + latest - 2;
        if (status[0] != kSw1MoreData)
            break;
        const uint32_t position = round == 0 ? 0 : collected + latest - 2;
        if (round == kMaxResponseRounds || capacity - position < 2) {
            latest = 0;
            break;
        }
        const uint8_t getResponse[] = {CLA_ISO, INS_GET_RESPONSE, 0x00, 0x00, ResponseLength(status[1])};
        got = capacity - position;
        collected = position;
        result =
            SCardTransmit(m_card, _GetSendPci(), getResponse, sizeof getResponse, nullptr, answer + position, &got);
        latest = got;
    }
    if (result == SCARD_S_SUCCESS && latest < 2)
        AnswerNoStatus(answer, capacity, received);
    else
        *received = collected + latest;
    return result;
}

CK_RV CToken6kMQ::_SCardTransmitWithRecovery(const uint8_t* command, uint32_t length, uint8_t* answer,
                                             uint32_t* answerLength, uint32_t) {
    const uint32_t capacity = *answerLength;
    const LONG result = _TransmitChained(command, length, answer, capacity, answerLength);
    if (result == SCARD_S_SUCCESS)
        return CKR_OK;
    // The commands that a recovery sends are not recovered in their turn.
    if (m_recovering || !(IsLostCard(result) || IsResetCard(result))) {
        AnswerNoStatus(answer, capacity, answerLength);
        return CKR_OK;
    }
    m_recovering = true;
    const ScopeExit recovered([this] { m_recovering = false; });

    if (IsResetCard(result)) {
        // The card has lost its state, so the command is not sent again: the caller sees it fail.
        RETURN_IF_FAILED(_ReconnectAfterReset());
        AnswerNoStatus(answer, capacity, answerLength);
        return CKR_OK;
    }
    _DropConnection(IsServiceFailure(result));
    RETURN_IF_FAILED(ConnectToken());
    if (SelectPKIApp(kPkiAppName.data(), kPkiAppNameSize) != CKR_OK)
        return CKR_TOKEN_NOT_RECOGNIZED;
    if (_TransmitChained(command, length, answer, capacity, answerLength) != SCARD_S_SUCCESS)
        AnswerNoStatus(answer, capacity, answerLength);
    return CKR_OK;
}

uint16_t CToken6kMQ::_Transmit(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t* answerLength) {
    // Answers carry plaintext and key material.
    SecureBytes buffer(_TransportBufferSize());
    uint32_t received = static_cast<uint32_t>(buffer.size());
    if (!command || _SCardTransmitWithRecovery(command, length, buffer.data(), &received, kCommandTimeout) != CKR_OK ||
        received < 2)
        return kSwNoAnswer;
    const uint32_t size = received - 2;
    const uint16_t status = static_cast<uint16_t>(buffer[size] << 8 | buffer[size + 1]);
    if (!answerLength)
        return status;
    if (!answer) {
        *answerLength = size;
        return status;
    }
    if (*answerLength < size) {
        *answerLength = size;
        return kSwAnswerTooLong;
    }
    std::copy_n(buffer.begin(), size, answer);
    *answerLength = size;
    return status;
}

void CToken6kMQ::_DropConnection(bool releaseContext) {
    if (m_card) {
        m_reverifyDue = true;
        SCardDisconnect(m_card, SCARD_LEAVE_CARD);
        m_card = 0;
    }
    if (releaseContext && m_context) {
        SCardReleaseContext(m_context);
        m_context = 0;
    }
}

CK_RV CToken6kMQ::_ReconnectAfterReset() {
    if (!m_card)
        return CKR_GENERAL_ERROR;
    m_reverifyDue = true;
    // The reset is taken note of, not answered with another: a reset makes every other connection to the card,
    // in every process, reconnect in its turn, and connections that each reset the card again would keep one another
    // reconnecting, and logging in again, at every command for as long as two of them use it.
    DWORD protocol = 0;
    if (SCardReconnect(m_card, SCARD_SHARE_SHARED, kBothProtocols, SCARD_LEAVE_CARD, &protocol) != SCARD_S_SUCCESS)
        return CKR_DEVICE_ERROR;
    m_activeProtocol = protocol;
    return SelectPKIApp(kPkiAppName.data(), kPkiAppNameSize);
}

CK_RV CToken6kMQ::ConnectToken() {
    TRACE_SCOPE("CTokenHvsc_ConnectToken");
    TRACE("m_hSC[0x%08X]", static_cast<uint32_t>(m_context));
    if (!m_context || SCardIsValidContext(m_context) != SCARD_S_SUCCESS) {
        _DropConnection(true);
        const LONG result = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_context);
        TRACE("SCardEstablishContext[0x%08X],m_hSC[0x%08X]", static_cast<uint32_t>(result),
              static_cast<uint32_t>(m_context));
        if (result != SCARD_S_SUCCESS) {
            m_context = 0;
            return CKR_GENERAL_ERROR;
        }
    }
    TRACE("m_hCard[0x%08X]", static_cast<uint32_t>(m_card));
    if (!m_card) {
        DWORD protocol = 0;
        const LONG result =
            SCardConnectW(m_context, m_readerName.c_str(), SCARD_SHARE_SHARED, kBothProtocols, &m_card, &protocol);
        TRACE_WIDE(kTracePlain, L"SCardConnect[%ls][0x%08X]", m_readerName.c_str(), static_cast<uint32_t>(result));
        if (result != SCARD_S_SUCCESS) {
            m_card = 0;
            return CKR_GENERAL_ERROR;
        }
        m_activeProtocol = protocol;
    }
    TRACE("SCardConnect succedd!");

    // What the first connection learns of the card, once in the driver's life, inside a transaction of its own. A
    // transaction that the caller holds is left as it is.
    bool locked = false;
    if (!m_mechanismsProbed || !m_connectionPrepared) {
        TRACE("Locktoken start......");
        locked = LockToken() == CKR_OK;
        TRACE("Locktoken end......");
    }
    if (!m_mechanismsProbed) {
        ProbeOptionalMechanisms();
        m_mechanismsProbed = true;
    }
    if (!m_connectionPrepared) {
        _GetMaxApduSize(&m_maxApduDataSize);
        m_connectionPrepared = true;
        const auto fid = BigEndian(FID_PKI_DF);
        SelectFileByFID(fid.data());
    }
    if (locked)
        UnlockToken();
    return CKR_OK;
}

CK_RV CToken6kMQ::DisConnectToken() {
    TRACE_SCOPE("CTokenHvsc_DisConnectToken");
    m_lockDepth = 0;
    if (m_card) {
        if (SCardDisconnect(m_card, SCARD_LEAVE_CARD) != SCARD_S_SUCCESS)
            return CKR_GENERAL_ERROR;
        m_card = 0;
    }
    if (!m_context)
        return CKR_OK;
    const LONG released = SCardReleaseContext(m_context);
    m_context = 0;
    return released == SCARD_S_SUCCESS ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CToken6kMQ::GetAtr(uint8_t* out, uint32_t* length) {
    TRACE_SCOPE("GetAtr");
    if (!length)
        return CKR_ARGUMENTS_BAD;
    wchar_t reader[260];
    DWORD readerLength = 260, state = 0, protocol = 0;
    uint8_t atr[260];
    DWORD atrLength = sizeof atr;
    if (SCardStatusW(m_card, reader, &readerLength, &state, &protocol, atr, &atrLength) != SCARD_S_SUCCESS)
        return CKR_DEVICE_ERROR;
    m_activeProtocol = protocol;
    const uint32_t capacity = *length;
    *length = atrLength;
    if (!out)
        return CKR_OK;
    if (capacity < atrLength)
        return CKR_BUFFER_TOO_SMALL;
    std::copy_n(atr, atrLength, out);
    return CKR_OK;
}

CK_RV CToken6kMQ::LockToken() {
    if (m_lockDepth > 0) {
        ++m_lockDepth;
        return CKR_OK;
    }
    const CK_RV result = _BeginTransaction();
    if (result == CKR_OK)
        m_lockDepth = 1;
    return result;
}

CK_RV CToken6kMQ::_BeginTransaction() {
    const bool prepared = m_mechanismsProbed && m_connectionPrepared;
    if (prepared)
        RETURN_IF_FAILED(ConnectToken());
    LONG result = SCardBeginTransaction(m_card);

    if (IsLostCard(result)) {
        _DropConnection(IsServiceFailure(result));
        if (prepared)
            RETURN_IF_FAILED(ConnectToken());
        if (SelectPKIApp(kPkiAppName.data(), kPkiAppNameSize) != CKR_OK)
            return CKR_TOKEN_NOT_RECOGNIZED;
        result = SCardBeginTransaction(m_card);
    }
    bool invalidValueOnce = result == SCARD_E_INVALID_VALUE;
    for (uint32_t round = 0; (result == SCARD_W_RESET_CARD || invalidValueOnce) && round < kMaxResetRounds; ++round) {
        invalidValueOnce = false;
        RETURN_IF_FAILED(_ReconnectAfterReset());
        result = SCardBeginTransaction(m_card);
    }

    if (result == SCARD_S_SUCCESS) {
        // The login goes back inside the transaction, so that no other program comes between the PIN command and
        // the challenge that masks it; a card reset again while it was being restored restores it once, at the end.
        if (m_reverifyDue)
            _ReverifyKeptPin();
        return CKR_OK;
    }
    return result == SCARD_W_REMOVED_CARD ? CKR_DEVICE_REMOVED : CKR_GENERAL_ERROR;
}

CK_RV CToken6kMQ::UnlockToken() {
    return _EndTransaction(true);
}

CK_RV CToken6kMQ::EndTransaction() {
    return _EndTransaction(false);
}

CK_RV CToken6kMQ::_EndTransaction(bool trace) {
    if (m_lockDepth > 1) {
        --m_lockDepth;
        return CKR_OK;
    }
    m_lockDepth = 0;
    if (!m_card)
        return CKR_GENERAL_ERROR;
    const LONG result = SCardEndTransaction(m_card, SCARD_LEAVE_CARD);
    if (result == SCARD_S_SUCCESS)
        return CKR_OK;
    if (trace)
        TRACE_ERROR("SCardEndTransaction return : 0x%08X", static_cast<uint32_t>(result));
    return CKR_GENERAL_ERROR;
}

CK_RV CToken6kMQ::GenerateRandom(uint8_t* out, uint32_t length) {
    TRACE_SCOPE("GenerateRandom");
    if (!out && length != 0)
        return CKR_ARGUMENTS_BAD;
    // A short answer would leave bytes that are not random: it fails the call.
    const auto challenge = [this](uint8_t* into) {
        uint32_t got = kChallengeSize;
        return _Transmit(kGetChallengeCommand.data(), kGetChallengeCommand.size(), into, &got) == kSwSuccess &&
               got == kChallengeSize;
    };
    uint32_t done = 0;
    for (; length - done >= kChallengeSize; done += kChallengeSize) {
        if (!challenge(out + done))
            return CKR_DEVICE_ERROR;
    }
    if (done < length) {
        SecureArray<kChallengeSize> last;
        if (!challenge(last.data()))
            return CKR_DEVICE_ERROR;
        std::copy_n(last.begin(), length - done, out + done);
    }
    return CKR_OK;
}

CK_RV CToken6kMQ::SelectPKIApp(const uint8_t* name, uint32_t length) {
    TRACE_SCOPE("SelectPKIApp");
    if (!name)
        return CKR_ARGUMENTS_BAD;
    const CApdu select(CLA_ISO, INS_SELECT, P1_SELECT_BY_NAME, 0x00, length, name);
    return im_TransmitAPDU(&select, nullptr, nullptr, nullptr, 0, SM_MODE_PLAIN, kCommandTimeout) == kSwSuccess
               ? CKR_OK
               : CKR_TOKEN_NOT_RECOGNIZED;
}

// The card counts its largest command data in KiB. A card that claims none keeps the size we had.
CK_RV CToken6kMQ::_GetMaxApduSize(uint32_t* size) {
    const CApdu getData(CLA_ISO, INS_GET_DATA, P1_GET_DATA, P2_MAX_APDU_SIZE);
    uint8_t answer[128];
    uint32_t got = 0;
    if (_Command(getData, answer, sizeof answer, &got) != kSwSuccess || got == 0 || answer[0] == 0)
        return CKR_TOKEN_NOT_RECOGNIZED;
    *size = answer[0] * 1024u;
    return CKR_OK;
}

CK_RV CToken6kMQ::TransmitAPDU(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t* answerLength,
                               uint32_t mode, const uint8_t* key, uint32_t keyLength) {
    if (!command || length < 4 || mode > SM_MODE_ENC_MAC)
        return CKR_ARGUMENTS_BAD;
    if (mode != SM_MODE_PLAIN && (!key || keyLength == 0 || keyLength > 0xFF))
        return CKR_ARGUMENTS_BAD;
    const auto apdu = CApdu::Parse({command, length});
    if (!apdu)
        return CKR_ARGUMENTS_BAD;
    const uint16_t status = im_TransmitAPDU(&*apdu, answer, answerLength, key, static_cast<uint8_t>(keyLength),
                                            static_cast<uint8_t>(mode), kCommandTimeout);
    if (status == kSwSuccess)
        return CKR_OK;
    return status == kSwCannotSerialise ? CKR_ARGUMENTS_BAD : CKR_DEVICE_ERROR;
}

} // namespace useal
